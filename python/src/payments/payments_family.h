// The payments family of the module: the paying HTTP clients. Each
// registration step adds its names at the place registry.cpp gives it.
#pragma once

#include "core/module_builder.h"

namespace orv::py::payments {

// PaymentHttpClient, AsyncPaymentHttpClient.
void register_payment_http_classes(ModuleBuilder& m);
// CapabilityGateway, AsyncCapabilityGateway.
void register_gateway_classes(ModuleBuilder& m);
// build_pricing_terms, PaymentProvider.
void register_provider_classes(ModuleBuilder& m);

}  // namespace orv::py::payments
