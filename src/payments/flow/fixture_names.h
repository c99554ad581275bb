// The names the payment-flow test fixtures and their tests use unqualified:
// real nodes over loopback, the payer and provider keys, temporary folders.
#pragma once

#include "mesh/test_support.h"
#include "payments/test_fixtures.h"
#include "support/temp_dir.h"

namespace orv::payments::flow::fixture {

using namespace orv::mesh;
using namespace orv::mesh::testing;
using orv::payments::testing::caller_key;
using orv::payments::testing::mock_requirements_json;
using orv::payments::testing::provider_key;
using orv::testing::TempDir;

}  // namespace orv::payments::flow::fixture
