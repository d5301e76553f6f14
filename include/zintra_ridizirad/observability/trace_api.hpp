#pragma once
// A small tracing API with OpenTelemetry's concepts: a process-wide tracer provider that the host
// sets (no-op until it does), tracers by instrumentation name and version, spans with attributes,
// events, exceptions and a status, and the current span carried in the task-local context, so
// that a span opened in one coroutine is the parent of spans opened below it and is never seen by
// another coroutine interleaved on the same thread.
//
// The library only records through `Span`; a host backs `TracerProvider`/`Tracer`/`Span` with the
// OpenTelemetry SDK of its choice (or uses `RecordingTracerProvider` of recording.hpp in tests).
//
//   auto scope = get_tracer()->start_as_current_span("chat gpt-4o", SpanKind::CLIENT);
//   scope.span().set_attribute(SpanAttribute::REQUEST_MODEL, "gpt-4o");
//   // ... the span ends when `scope` is destroyed; spans started meanwhile are its children.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_core/concurrency/context.hpp"
#include "zintra_core/json.hpp"

namespace zintra_ridizirad::observability {

// One attribute value: text, boolean, integer or floating-point number.
class AttributeValue {
 public:
  using Variant = std::variant<std::string, bool, std::int64_t, double>;

  AttributeValue(std::string value) : value_(std::move(value)) {}
  AttributeValue(std::string_view value) : value_(std::string(value)) {}
  AttributeValue(const char* value) : value_(std::string(value)) {}
  AttributeValue(bool value) : value_(value) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  AttributeValue(T value) : value_(static_cast<std::int64_t>(value)) {}
  template <class T>
    requires std::is_floating_point_v<T>
  AttributeValue(T value) : value_(static_cast<double>(value)) {}

  // The attribute value of a JSON scalar; nullopt for null, arrays and objects, which no span
  // attribute can hold.
  static std::optional<AttributeValue> from_json(const zintra_core::Json& value);

  const Variant& variant() const noexcept { return value_; }
  bool is_string() const noexcept { return std::holds_alternative<std::string>(value_); }
  bool is_bool() const noexcept { return std::holds_alternative<bool>(value_); }
  bool is_int() const noexcept { return std::holds_alternative<std::int64_t>(value_); }
  bool is_double() const noexcept { return std::holds_alternative<double>(value_); }
  const std::string& as_string() const { return std::get<std::string>(value_); }
  bool as_bool() const { return std::get<bool>(value_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(value_); }
  double as_double() const { return std::get<double>(value_); }

  zintra_core::Json to_json() const;

  friend bool operator==(const AttributeValue&, const AttributeValue&) = default;

 private:
  Variant value_;
};

// Attributes in the order they were given; a later value for the same key replaces the earlier.
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

enum class SpanKind { INTERNAL, SERVER, CLIENT, PRODUCER, CONSUMER };
enum class StatusCode { UNSET, OK, ERROR };

// Identity of a span: 32 and 16 lower-case hex digits; empty for a span that records nothing.
struct SpanContext {
  std::string trace_id;
  std::string span_id;
  bool is_valid() const noexcept { return !trace_id.empty() && !span_id.empty(); }
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

class Span {
 public:
  virtual ~Span() = default;

  virtual SpanContext context() const = 0;
  virtual bool is_recording() const = 0;
  virtual void set_attribute(std::string_view key, AttributeValue value) = 0;
  virtual void add_event(std::string_view name, Attributes attributes = {}) = 0;
  // Adds the "exception" event with "exception.type", "exception.message" and
  // "exception.stacktrace", as OpenTelemetry does; the status is left to `set_status`.
  virtual void record_exception(const std::exception_ptr& error, Attributes attributes = {});
  virtual void set_status(StatusCode code, std::string_view description = {}) = 0;
  // Ends the span; later calls do nothing.
  virtual void end() = 0;
};

// A span that records nothing: what the no-op provider hands out, and the current span outside
// any span.
class NonRecordingSpan final : public Span {
 public:
  explicit NonRecordingSpan(SpanContext context = {}) : context_(std::move(context)) {}
  SpanContext context() const override { return context_; }
  bool is_recording() const override { return false; }
  void set_attribute(std::string_view, AttributeValue) override {}
  void add_event(std::string_view, Attributes) override {}
  void record_exception(const std::exception_ptr&, Attributes) override {}
  void set_status(StatusCode, std::string_view) override {}
  void end() override {}

 private:
  SpanContext context_;
};

// The current span of the running task; a non-recording span when none is current.
std::shared_ptr<Span> get_current_span();

// The spans the library starts through the global provider stand in front of the host's: each
// name, attribute, event and status passes the blanking step of known secrets
// (zintra_core/text/known_secrets.hpp) before the host's span sees it. `host_span` gives the
// host's own span behind one (the span itself when it is no such front), for a host that reads
// its own span type.
std::shared_ptr<Span> host_span(const std::shared_ptr<Span>& span);

// Makes `span` the current span of the running task while the scope lives. It does not end it.
class SpanUse {
 public:
  explicit SpanUse(std::shared_ptr<Span> span);
  SpanUse(const SpanUse&) = delete;
  SpanUse& operator=(const SpanUse&) = delete;

 private:
  zintra_core::concurrency::ContextVar<std::shared_ptr<Span>>::Scope scope_;
};

// A span made current for the life of the scope and ended when the scope ends (OpenTelemetry's
// start_as_current_span). An error leaving the scope is not seen by it: record it on the span.
class SpanScope {
 public:
  explicit SpanScope(std::shared_ptr<Span> span);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

  Span& span() const noexcept { return *span_; }
  const std::shared_ptr<Span>& span_ptr() const noexcept { return span_; }
  Span* operator->() const noexcept { return span_.get(); }

 private:
  std::shared_ptr<Span> span_;
  SpanUse use_;
};

class Tracer {
 public:
  virtual ~Tracer() = default;

  // Starts a span under `parent` (the current span when null). A non-recording parent with a
  // valid context still passes its trace on.
  virtual std::shared_ptr<Span> start_span(std::string_view name, SpanKind kind = SpanKind::INTERNAL,
                                           Attributes attributes = {},
                                           std::shared_ptr<Span> parent = nullptr) = 0;

  // Starts a span under the current one and makes it current until the scope ends.
  [[nodiscard]] SpanScope start_as_current_span(std::string_view name,
                                                SpanKind kind = SpanKind::INTERNAL,
                                                Attributes attributes = {});
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> get_tracer(std::string_view name, std::string_view version) = 0;
};

// A provider whose tracers start non-recording spans that keep their parent's context.
class NoOpTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> get_tracer(std::string_view name, std::string_view version) override;
};

// The process-wide provider. `get_tracer_provider` always gives the global proxy: its tracers
// start their spans with whatever provider the host has set at that moment (no-op while none is
// set), so a tracer taken before the host installs its provider records once it does. Setting
// null goes back to no-op. The library itself never sets a provider.
void set_tracer_provider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> get_tracer_provider();

}  // namespace zintra_ridizirad::observability
