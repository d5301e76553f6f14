/*
 * Connects the library's spans to whatever tracer provider the host installs, and removes known
 * secrets on the way. Tracers come from a proxy that looks up the installed provider at each span
 * start and falls back to non-recording spans when there is none. Recording spans are wrapped in
 * BlankingSpan, which cleans names, attributes, events and statuses before passing them on. The
 * current span lives in a context variable that SpanUse and SpanScope set, and host_span removes
 * the wrapper where the host needs its own span as a parent.
 */
#include "zintra_ridizirad/observability/trace_api.hpp"

#include <atomic>
#include <cmath>
#include <mutex>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/known_secrets.hpp"
#include "provider_state.hpp"

namespace zintra_ridizirad::observability {

namespace {

using zintra_core::Json;

const zintra_core::concurrency::ContextVar<std::shared_ptr<Span>>& current_span_var() {
  // Built on first use, so code running during static initialization finds it ready.
  static const zintra_core::concurrency::ContextVar<std::shared_ptr<Span>> var{"current_span",
                                                                               nullptr};
  return var;
}

const std::shared_ptr<Span>& invalid_span() {
  static const std::shared_ptr<Span> span = std::make_shared<NonRecordingSpan>();
  return span;
}

class NoOpTracer final : public Tracer {
 public:
  std::shared_ptr<Span> start_span(std::string_view, SpanKind, Attributes,
                                   std::shared_ptr<Span> parent) override {
    if (!parent) parent = get_current_span();
    // Keeping the parent's identity lets a host's propagators still see the trace.
    return std::make_shared<NonRecordingSpan>(parent->context());
  }
};

// Cleans keys as well as values. Only string values are rewritten, as numbers and booleans hold no
// text. With no secret registered the list is left alone, which keeps the common case cheap.
void blank(Attributes& attributes) {
  if (!zintra_core::text::any_known_secret()) return;
  for (auto& [key, value] : attributes) {
    zintra_core::text::blank_known_secrets(key);
    if (value.is_string()) value = AttributeValue(zintra_core::text::without_known_secrets(value.as_string()));
  }
}

// What the library's spans are to the host's: every name, attribute, event and status passes the
// blanking step of known secrets before the host's span (and its exporter) sees it.
class BlankingSpan final : public Span {
 public:
  explicit BlankingSpan(std::shared_ptr<Span> inner) : inner_(std::move(inner)) {}
  const std::shared_ptr<Span>& inner() const noexcept { return inner_; }

  SpanContext context() const override { return inner_->context(); }
  bool is_recording() const override { return inner_->is_recording(); }
  void set_attribute(std::string_view key, AttributeValue value) override {
    if (!zintra_core::text::any_known_secret()) return inner_->set_attribute(key, std::move(value));
    // Puts the pair into a one-element list so that blank can treat the key and value together.
    Attributes one{{std::string(key), std::move(value)}};
    blank(one);
    inner_->set_attribute(one[0].first, std::move(one[0].second));
  }
  void add_event(std::string_view name, Attributes attributes) override {
    blank(attributes);
    inner_->add_event(zintra_core::text::without_known_secrets(name), std::move(attributes));
  }
  // The exception event is made here (its message and stack trace then pass `add_event`).
  void record_exception(const std::exception_ptr& error, Attributes attributes) override {
    // The base version builds the event and calls the virtual add_event, which lands in the
    // override above. Forwarding to the inner span would let it build the event itself, with the
    // message and stack trace uncleaned.
    Span::record_exception(error, std::move(attributes));
  }
  void set_status(StatusCode code, std::string_view description) override {
    inner_->set_status(code, zintra_core::text::without_known_secrets(description));
  }
  void end() override { inner_->end(); }

 private:
  std::shared_ptr<Span> inner_;
};

// Tracers of the global provider: each span goes to the provider set at the moment it starts.
class ProxyTracerProvider;

std::atomic<std::shared_ptr<TracerProvider>>& installed_provider() {
  static std::atomic<std::shared_ptr<TracerProvider>> provider;
  return provider;
}

class ProxyTracer final : public Tracer {
 public:
  ProxyTracer(std::string name, std::string version)
      : name_(std::move(name)), version_(std::move(version)) {}

  std::shared_ptr<Span> start_span(std::string_view name, SpanKind kind, Attributes attributes,
                                   std::shared_ptr<Span> parent) override {
    // Chosen per span, so a tracer obtained before the host set its provider starts recording once
    // one is there.
    std::shared_ptr<Tracer> tracer = delegate();
    blank(attributes);
    // The host's tracer sees its own spans as parents: a library span current in the task stands
    // for the host's span behind it; without one, the host finds its parent as before.
    if (!parent) {
      std::shared_ptr<Span> current = get_current_span();
      // The two differ only for a BlankingSpan. For any other current span the parent stays null
      // and the host applies its own rule for finding one.
      if (host_span(current) != current) parent = std::move(current);
    }
    std::shared_ptr<Span> span = tracer->start_span(zintra_core::text::without_known_secrets(name), kind,
                                                    std::move(attributes), parent ? host_span(parent) : nullptr);
    // A span that does not record keeps no text to clean, so it is returned without the wrapper.
    if (!span || !span->is_recording()) return span;
    return std::make_shared<BlankingSpan>(std::move(span));
  }

 private:
  std::shared_ptr<Tracer> delegate() {
    // Holds the provider for the whole call, so replacing it in another thread cannot destroy it
    // midway.
    std::shared_ptr<TracerProvider> provider = installed_provider().load();
    std::lock_guard lock(mutex_);
    if (!provider) {
      if (!noop_) noop_ = std::make_shared<NoOpTracer>();
      return noop_;
    }
    // The tracer is cached until the provider changes. The weak pointer does not keep an old
    // provider alive; once that is gone, lock() gives null, which differs from the new one even if
    // it reuses the same address.
    if (provider != provider_.lock() || !tracer_) {
      tracer_ = provider->get_tracer(name_, version_);
      provider_ = provider;
    }
    return tracer_;
  }

  std::string name_;
  std::string version_;
  std::mutex mutex_;
  std::weak_ptr<TracerProvider> provider_;
  std::shared_ptr<Tracer> tracer_;
  std::shared_ptr<Tracer> noop_;
};

class ProxyTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> get_tracer(std::string_view name, std::string_view version) override {
    return std::make_shared<ProxyTracer>(std::string(name), std::string(version));
  }
};

}  // namespace

// Accepts strings, booleans and numbers; null, lists and mappings give nullopt, and the caller
// decides what to do without a value.
std::optional<AttributeValue> AttributeValue::from_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return AttributeValue(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return AttributeValue(value.get<bool>());
    case Json::value_t::number_integer:
      return AttributeValue(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto n = value.get<std::uint64_t>();
      // Attributes have no unsigned type. Up to INT64_MAX the number stays exact; above it becomes
      // a double and may be rounded, as 18446744073709551615 becomes 18446744073709551616.
      if (n <= static_cast<std::uint64_t>(INT64_MAX)) return AttributeValue(static_cast<std::int64_t>(n));
      return AttributeValue(static_cast<double>(n));
    }
    case Json::value_t::number_float:
      return AttributeValue(value.get<double>());
    default:
      return std::nullopt;
  }
}

Json AttributeValue::to_json() const {
  return std::visit([](const auto& v) { return Json(v); }, value_);
}

void Span::record_exception(const std::exception_ptr& error, Attributes attributes) {
  if (!error) return;
  auto description = zintra_core::exceptions::describe(error);
  Attributes event{{"exception.type", description.class_name},
                   {"exception.message", description.message},
                   {"exception.stacktrace", zintra_core::exceptions::current_stacktrace(1)}};
  // The caller's attributes follow the three standard ones; a repeated key is not merged here but
  // left to the span that receives the event.
  for (auto& entry : attributes) event.push_back(std::move(entry));
  add_event("exception", std::move(event));
}

std::shared_ptr<Span> host_span(const std::shared_ptr<Span>& span) {
  // Takes off a single wrapper. A null pointer or any other span fails the cast and comes back
  // unchanged.
  if (auto* blanking = dynamic_cast<BlankingSpan*>(span.get())) return blanking->inner();
  return span;
}

std::shared_ptr<Span> get_current_span() {
  std::shared_ptr<Span> span = current_span_var().get();
  return span ? span : invalid_span();
}

SpanUse::SpanUse(std::shared_ptr<Span> span) : scope_(current_span_var().scoped(std::move(span))) {}

SpanScope::SpanScope(std::shared_ptr<Span> span) : span_(std::move(span)), use_(span_) {}

// Ends the span in the destructor body, before the members are destroyed, so it is still the
// current span while end() runs. Leaving the scope by an exception ends it as well.
SpanScope::~SpanScope() {
  try {
    span_->end();
  } catch (...) {
    // A host span that fails to end must not turn into a second exception during unwinding.
  }
}

SpanScope Tracer::start_as_current_span(std::string_view name, SpanKind kind, Attributes attributes) {
  // The null parent makes the tracer use the span current at this moment, so nested scopes become
  // children of the outer one.
  return SpanScope(start_span(name, kind, std::move(attributes), nullptr));
}

std::shared_ptr<Tracer> NoOpTracerProvider::get_tracer(std::string_view, std::string_view) {
  return std::make_shared<NoOpTracer>();
}

void set_tracer_provider(std::shared_ptr<TracerProvider> provider) {
  // Takes effect for spans started from now on, also through existing tracers; spans already
  // running stay with their old provider. Storing null brings the non-recording spans back.
  installed_provider().store(std::move(provider));
}

bool detail::tracer_provider_installed() noexcept { return installed_provider().load() != nullptr; }

std::shared_ptr<TracerProvider> get_tracer_provider() {
  // Always hands out the proxy, not the installed provider, so tracers may be fetched and kept
  // before the host sets one.
  static const std::shared_ptr<TracerProvider> proxy = std::make_shared<ProxyTracerProvider>();
  return proxy;
}

}  // namespace zintra_ridizirad::observability
