/*
 * Keeps a capture policy for each named domain and lets a caller override it for as long as a
 * CaptureScope lives. Domains sit in one process-wide registry, and a domain has to be registered
 * before it can be configured, read or overridden, because a lookup throws ValueError for an
 * unknown name. A read prefers the scoped policy, then the process policy, then the default. The
 * mapping form of capture_content resolves its entries to policies first and then opens one
 * context variable scope for each, all held by the returned CaptureScope.
 */
#include "zintra_core/observability/content_capture.hpp"

#include <map>
#include <mutex>

#include "zintra_core/concurrency/context.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_core::observability {

ContentCaptureConfig ContentCaptureConfig::from_json(const Json& data) {
  RecordReader r(data, "ContentCaptureConfig", RecordReader::Extra::ignore);
  ContentCaptureConfig config;
  config.max_attribute_bytes = r.optional<std::int64_t>("max_attribute_bytes", DEFAULT_MAX_ATTRIBUTE_BYTES);
  r.finish();
  return config;
}

Json ContentCaptureConfig::to_json() const { return Json{{"max_attribute_bytes", max_attribute_bytes}}; }

namespace {

using PolicyVar = concurrency::ContextVar<PolicyPtr>;

struct Domain {
  explicit Domain(const std::string& name) : scoped("content_capture." + name, PolicyPtr()) {}
  // Never destroyed while the process runs: open scopes refer to it.
  PolicyVar scoped;
  PolicyPtr default_policy;
  // Null until configure_domain sets it; setting null again hands the choice back to
  // default_policy.
  PolicyPtr process_policy;
  PolicyReader reader = nullptr;
};

struct Registry {
  std::mutex mutex;
  // Entries are added but never erased, so a Domain reference from find_domain stays good after
  // the lock is released.
  std::map<std::string, std::unique_ptr<Domain>, std::less<>> domains;
};

Registry& registry() {
  static Registry* instance = new Registry();  // outlives every static scope at exit
  return *instance;
}

Domain& find_domain(const std::string& name) {
  auto& reg = registry();
  // Released on return: callers lock the same non-recursive mutex again for the policy fields and
  // would deadlock if it were still held.
  std::lock_guard lock(reg.mutex);
  auto it = reg.domains.find(name);
  if (it == reg.domains.end()) throw ValueError("Unknown content capture domain: '" + name + "'");
  return *it->second;
}

}  // namespace

struct CaptureScope::Impl {
  // A vector does not promise the order in which it destroys its elements, so the destructor
  // empties it from the back.
  std::vector<std::unique_ptr<PolicyVar::Scope>> scopes;
  ~Impl() {
    while (!scopes.empty()) scopes.pop_back();  // innermost first
  }
};

CaptureScope::CaptureScope() = default;
CaptureScope::CaptureScope(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CaptureScope::CaptureScope(CaptureScope&&) noexcept = default;
CaptureScope& CaptureScope::operator=(CaptureScope&&) noexcept = default;
CaptureScope::~CaptureScope() = default;

namespace detail {

void register_domain(const std::string& name, PolicyPtr default_policy, PolicyReader reader) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto& domain = reg.domains[name];
  // Registering a name again keeps its Domain, and with it open scopes and the process policy;
  // just the default and the reader are replaced.
  if (!domain) domain = std::make_unique<Domain>(name);
  domain->default_policy = std::move(default_policy);
  domain->reader = reader;
}

void configure_domain(const std::string& name, PolicyPtr policy) {
  Domain& domain = find_domain(name);
  std::lock_guard lock(registry().mutex);
  domain.process_policy = std::move(policy);
}

PolicyPtr current_policy(const std::string& name) {
  Domain& domain = find_domain(name);
  // A null scoped policy counts as no override, so override_domain with a null policy lets the
  // process or default policy show through.
  if (PolicyPtr scoped = domain.scoped.get()) return scoped;
  std::lock_guard lock(registry().mutex);
  return domain.process_policy ? domain.process_policy : domain.default_policy;
}

CaptureScope override_domain(const std::string& name, PolicyPtr policy) {
  Domain& domain = find_domain(name);
  auto impl = std::make_unique<CaptureScope::Impl>();
  impl->scopes.push_back(std::make_unique<PolicyVar::Scope>(domain.scoped, std::move(policy)));
  return CaptureScope(std::move(impl));
}

PolicyPtr refuse_mapping(const Json&) {
  throw ValueError("This content capture domain takes policies only, not mappings");
}

}  // namespace detail

CaptureScope capture_content(const CaptureMapping& mapping) {
  // Every value is checked before any scope opens, so a bad entry leaves nothing half-applied.
  std::vector<std::pair<Domain*, PolicyPtr>> resolved;
  for (const auto& [name, value] : mapping) {
    // Looked up before the value is examined, so an unknown name throws even when its value is
    // empty.
    Domain& domain = find_domain(name);
    if (std::holds_alternative<std::monostate>(value)) continue;
    PolicyPtr policy;
    if (const auto* given = std::get_if<PolicyPtr>(&value)) {
      policy = *given;
      if (!policy) continue;
      const ContentCaptureConfig& p = *policy;
      const ContentCaptureConfig& d = *domain.default_policy;
      if (typeid(p) != typeid(d))
        throw ValueError("The policy given for content capture domain '" + name + "' is not of the domain's type");
    } else {
      const Json& data = std::get<Json>(value);
      if (data.is_null()) continue;
      PolicyReader reader;
      {
        std::lock_guard lock(registry().mutex);
        // Copied under the lock but called after it, so a reader that itself looks up a domain
        // does not deadlock.
        reader = domain.reader;
      }
      policy = reader(data);
    }
    resolved.emplace_back(&domain, std::move(policy));
  }
  // Nothing to apply (every invoke without a capture configuration): a scope that holds nothing.
  if (resolved.empty()) return CaptureScope();
  auto impl = std::make_unique<CaptureScope::Impl>();
  // Scopes open in mapping order: if a name occurs twice, the later entry is the inner scope and
  // wins.
  for (auto& [domain, policy] : resolved)
    impl->scopes.push_back(std::make_unique<PolicyVar::Scope>(domain->scoped, std::move(policy)));
  return CaptureScope(std::move(impl));
}

CaptureScope capture_content(const Json& mapping) {
  if (mapping.is_null()) return CaptureScope();
  if (!mapping.is_object()) throw TypeError("capture_content takes a mapping of capture domain names to policies");
  CaptureMapping entries;
  for (const auto& [name, value] : mapping.items()) entries.emplace_back(name, CaptureValue(Json(value)));
  return capture_content(entries);
}

}  // namespace zintra_core::observability
