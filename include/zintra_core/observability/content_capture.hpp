#pragma once
// Content-capture policies: what content a tracing domain may record, set process-wide and
// overridden per scope. Scopes are task-local (ContextVar): a policy set in one task follows it
// across co_await and child tasks, and never leaks to tasks interleaved on the same thread.
//
//   // once, where the domain's policy type is declared:
//   inline const auto lm_trace_content =
//       build_content_capture_accessors(LMTraceContentConfig{}, CaptureDomain::LM_TRACE_CONTENT);
//   lm_trace_content.configure(policy);            // process-wide
//   LMTraceContentConfig p = lm_trace_content.get();
//   { auto scope = lm_trace_content.get.override(other); ... }
//   { auto scope = capture_content({{"lm_trace_content", Json{{"max_attribute_bytes", 10}}}}); ... }
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/types/str_enum.hpp"

namespace zintra_core::observability {

// Largest size in bytes of one captured attribute's serialised value: 64 KiB, well below the
// attribute limits of common trace back ends, large enough for ordinary prompts.
inline constexpr std::int64_t DEFAULT_MAX_ATTRIBUTE_BYTES = 65536;

#define ZINTRA_CAPTURE_DOMAIN_MEMBERS(X) X(LM_TRACE_CONTENT, "lm_trace_content")
ZINTRA_STR_ENUM(CaptureDomain, ZINTRA_CAPTURE_DOMAIN_MEMBERS)

// Base record of capture policies; domains derive their own with the flags they need.
struct ContentCaptureConfig {
  std::int64_t max_attribute_bytes = DEFAULT_MAX_ATTRIBUTE_BYTES;

  virtual ~ContentCaptureConfig() = default;

  // Reads "max_attribute_bytes" (extras ignored); ValidationError on a wrong type.
  static ContentCaptureConfig from_json(const Json& data);
  Json to_json() const;
};

using PolicyPtr = std::shared_ptr<const ContentCaptureConfig>;
// Converts a mapping into the domain's policy type (its from_json).
using PolicyReader = PolicyPtr (*)(const Json&);

// A value of a capture_content mapping: nothing (the domain is left as it is), a policy, or a
// mapping of the policy's fields.
using CaptureValue = std::variant<std::monostate, PolicyPtr, Json>;
using CaptureMapping = std::vector<std::pair<std::string, CaptureValue>>;

// A set of open scopes; closing it (destruction) restores what each domain had before.
class CaptureScope {
 public:
  CaptureScope();
  CaptureScope(CaptureScope&&) noexcept;
  CaptureScope& operator=(CaptureScope&&) noexcept;
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

  struct Impl;
  explicit CaptureScope(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens one scope over the named domains (by domain value, "lm_trace_content"). Within it each
// named domain's getter returns the given policy; a mapping value is read with the domain's
// policy type. ValueError for a name that is no registered domain or a policy of the wrong type;
// ValidationError for a bad mapping. An empty mapping opens a scope that changes nothing.
[[nodiscard]] CaptureScope capture_content(const CaptureMapping& mapping = {});
// The same for a JSON mapping of domain names to policy mappings (or null); null as a whole
// changes nothing.
[[nodiscard]] CaptureScope capture_content(const Json& mapping);

namespace detail {
void register_domain(const std::string& name, PolicyPtr default_policy, PolicyReader reader);
void configure_domain(const std::string& name, PolicyPtr policy);
PolicyPtr current_policy(const std::string& name);
CaptureScope override_domain(const std::string& name, PolicyPtr policy);
[[noreturn]] PolicyPtr refuse_mapping(const Json& data);
}  // namespace detail

// The getter of one domain: the policy of the innermost open scope, else the process-wide one,
// else the default.
template <class Policy>
class ContentCaptureGetter {
 public:
  ContentCaptureGetter(std::string name, Policy fallback) : name_(std::move(name)), fallback_(std::move(fallback)) {}

  Policy operator()() const {
    if (auto* policy = dynamic_cast<const Policy*>(detail::current_policy(name_).get())) return *policy;
    return fallback_;
  }
  // A scope within which this getter returns `policy`.
  [[nodiscard]] CaptureScope override(Policy policy) const {
    return detail::override_domain(name_, std::make_shared<const Policy>(std::move(policy)));
  }
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
  Policy fallback_;
};

// The configure accessor of one domain: sets the process-wide policy (nullopt: back to default).
template <class Policy>
class ContentCaptureConfigure {
 public:
  explicit ContentCaptureConfigure(std::string name) : name_(std::move(name)) {}
  void operator()(std::optional<Policy> policy) const {
    detail::configure_domain(name_, policy ? std::make_shared<const Policy>(std::move(*policy)) : PolicyPtr());
  }

 private:
  std::string name_;
};

template <class Policy>
struct ContentCaptureAccessors {
  ContentCaptureConfigure<Policy> configure;
  ContentCaptureGetter<Policy> get;
};

// Registers the domain `name` with its default policy and returns its accessors. Mappings given
// to capture_content are read with `static Policy Policy::from_json(const Json&)` when the type
// declares one (else refused with ValueError). Registering a
// domain again replaces its default and policy type and keeps its process-wide policy.
template <class Policy>
ContentCaptureAccessors<Policy> build_content_capture_accessors(Policy default_policy, CaptureDomain name) {
  static_assert(std::is_base_of_v<ContentCaptureConfig, Policy>, "a capture policy derives from ContentCaptureConfig");
  const std::string key(enums::value(name));
  PolicyReader reader = [](const Json& data) -> PolicyPtr {
    if constexpr (requires { { Policy::from_json(data) } -> std::same_as<Policy>; })
      return std::make_shared<const Policy>(Policy::from_json(data));
    else
      return detail::refuse_mapping(data);
  };
  detail::register_domain(key, std::make_shared<const Policy>(default_policy), reader);
  return {ContentCaptureConfigure<Policy>(key), ContentCaptureGetter<Policy>(key, std::move(default_policy))};
}

}  // namespace zintra_core::observability
