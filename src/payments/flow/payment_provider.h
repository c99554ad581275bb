// The supply side of paid capabilities on one mesh node, as the host faces
// offer it: one payment engine behind the quote and pay services, pricing
// terms authored against the engine's own registry revision, the billing
// log read back, the gate priced tools are published behind, paid A2A
// serving on an admission journal and the operator's resolution of what
// that journal holds unresolved.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "a2a/journal/journal_backend.h"
#include "a2a/service/service.h"
#include "mcp/invoke.h"
#include "payments/flow/quote_service.h"
#include "payments/payment_engine.h"

namespace orv::payments::flow {

struct ProviderSettings {
  std::filesystem::path state_path;
  std::optional<std::filesystem::path> billing_log_path;
  std::optional<std::string> facilitator_url;
  std::optional<std::string> facilitator_auth_token;
  bool unsafe_dev_mock_facilitator = false;
  bool require_invocation_binding = true;
};

// A refusal the face raises: ValueError, else RuntimeError.
struct ProviderError {
  bool value_error = false;
  std::string text;
};

inline constexpr std::string_view kMockFacilitatorWarning =
    "WARNING: PaymentProvider is using the MOCK facilitator. Quotes are signed, billing events are emitted, and tools "
    "are served — but NO VALUE MOVES. Development and conformance only.\n";

// What the provider quotes: for each invocation it priced (a paid tool's
// name, "orv.a2a.task/<service id>" for an A2A service), the requirement
// documents its published terms accept, byte for byte. A quote request
// carries its own template, so without this a caller could have any
// amount, asset or payee quoted, pay that, and be served.
class QuotedTerms {
 public:
  // Each invocation's accepted entries; nothing for one never priced.
  using Prices = std::map<std::string, std::optional<std::vector<std::string>>, std::less<>>;
  // The terms a publication prices each invocation at (invocation -> terms
  // text) replace what it was priced at before, which is returned so that
  // a publication that fails can put it back. Terms that do not parse
  // price nothing.
  Prices price(const std::map<std::string, std::string>& terms);
  void restore(Prices previous);
  // Why a quote of `capability` against `template_bytes` is refused, or
  // nothing when the template is one of the entries priced for it.
  std::optional<std::string> refusal(std::string_view capability, std::string_view template_bytes) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> entries_;
};

class PaymentProviderCore {
 public:
  // Chooses the settlement backend, builds the engine and serves the quote
  // and pay services on `node` (on `runtime`); a mock-backed provider says
  // so on stderr first. Nothing is served when it fails.
  static Result<std::shared_ptr<PaymentProviderCore>, ProviderError> create(std::shared_ptr<mesh::MeshNode> node,
                                                                            ProviderSettings settings,
                                                                            Runtime* runtime);

  const EntityId& provider_entity_id() const { return entity_id_; }
  const std::string& registry_version() const { return registry_version_; }
  const std::shared_ptr<const PaymentEngine>& engine() const { return engine_; }
  bool has_billing_log() const { return settings_.billing_log_path.has_value(); }
  const ProviderSettings& settings() const { return settings_; }

  // The terms for this provider and its revision, checked against what the
  // settlement backend settles (a network call behind a real facilitator).
  asio::awaitable<Result<std::string, std::string>> pricing_terms(std::string capability,
                                                                  std::string requirements_json) const;
  // The canonical terms text, or the refusal.
  static Result<std::string, std::string> author_pricing_terms(const EntityId& provider, std::string_view capability,
                                                               std::string_view requirements_json, bool production);

  // Every billing event of the log, oldest first, repeats dropped, each as
  // its JSON text; the reader's error text otherwise. Needs a billing log.
  asio::awaitable<Result<std::vector<std::string>, std::string>> read_billing() const;

  // A paid publication never serves a tool for free: an empty pricing map
  // is refused, and so are tools without an entry (named in their order).
  static Result<void, std::string> check_paid_publication(const std::vector<std::string>& tool_names,
                                                          const std::map<std::string, std::string>& pricing);
  // What the quote service quotes each invocation at.
  QuotedTerms& quoted() const { return *quoted_; }
  // The gate priced tools are published behind: the engine's quotes,
  // redeemed once each.
  std::shared_ptr<mcp::McpPaymentGate> tool_gate() const;

  // Serves the catalog with this engine as the gate of its priced services
  // on the journal opened at `journal_path`, and remembers that journal
  // (without keeping it open) for the resolution verbs.
  Result<a2a::A2aServeHandle, ProviderError> serve_a2a_configured(a2a::A2aCatalog catalog, a2a::A2aPrincipal principal,
                                                                  std::shared_ptr<a2a::journal::JournalBackend> journal,
                                                                  std::shared_ptr<a2a::TaskExecutor> executor,
                                                                  std::shared_ptr<a2a::TaskPreflight> preflight,
                                                                  Runtime* runtime);
  // The journal of the latest serving while it is still open.
  std::shared_ptr<a2a::journal::JournalBackend> journal() const;

  PaymentProviderCore() = default;

 private:
  std::shared_ptr<mesh::MeshNode> node_;
  ProviderSettings settings_;
  EntityId entity_id_{};
  std::string registry_version_;
  std::shared_ptr<const PaymentEngine> engine_;
  PaymentServices services_;
  std::shared_ptr<QuotedTerms> quoted_ = std::make_shared<QuotedTerms>();
  mutable std::mutex journal_mu_;
  std::weak_ptr<a2a::journal::JournalBackend> journal_;
};

// The unresolved admissions as one compact JSON array of records.
std::string unresolved_rows_json(const std::vector<a2a::journal::AdmissionRecord>& records);
// The owner document of a row given back, or the refusal text.
Result<a2a::journal::AdmissionOwner, std::string> parse_owner_json(std::string_view text);
// A final task state document, or the refusal text: a resolution records
// how the work ended, so a state that is not final is refused.
Result<a2a::TaskState, std::string> parse_resolution_state_json(std::string_view text);
// The journal's error as the faces show it ("a2a admission journal: ..."
// for every kind but owned-elsewhere, which keeps its own text).
std::string journal_error_text(const a2a::journal::JournalError& e);

}  // namespace orv::payments::flow
