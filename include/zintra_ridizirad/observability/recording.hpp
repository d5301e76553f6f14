#pragma once
// A tracer provider that records spans in memory, for tests and for hosts that want to look at
// the spans of a call without an OpenTelemetry SDK. Spans are handed to the exporter when they
// end.
//
//   auto exporter = std::make_shared<InMemorySpanExporter>();
//   set_tracer_provider(std::make_shared<RecordingTracerProvider>(exporter));
//   ... invoke ...
//   for (const SpanData& span : exporter->finished_spans()) ...
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_ridizirad/observability/trace_api.hpp"

namespace zintra_ridizirad::observability {

struct SpanEvent {
  std::string name;
  Attributes attributes;
  std::chrono::system_clock::time_point time;
};

// Everything a recording span collected.
struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::INTERNAL;
  SpanContext context;
  std::optional<SpanContext> parent;
  std::string scope_name;     // the tracer's instrumentation name
  std::string scope_version;  // and version
  Attributes attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::UNSET;
  std::string status_description;
  std::chrono::system_clock::time_point start_time;
  std::optional<std::chrono::system_clock::time_point> end_time;

  // The value under `key`, if set.
  std::optional<AttributeValue> attribute(std::string_view key) const;
  bool has_attribute(std::string_view key) const { return attribute(key).has_value(); }
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual void export_span(const SpanData& span) = 0;
};

// Keeps every ended span, in the order they ended. Safe to use from several threads.
class InMemorySpanExporter final : public SpanExporter {
 public:
  void export_span(const SpanData& span) override;
  std::vector<SpanData> finished_spans() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<SpanData> spans_;
};

// A recording span; `data()` shows what it holds so far, also before it ends.
class RecordingSpan final : public Span {
 public:
  RecordingSpan(SpanData data, std::shared_ptr<SpanExporter> exporter);

  SpanContext context() const override;
  bool is_recording() const override;
  void set_attribute(std::string_view key, AttributeValue value) override;
  void add_event(std::string_view name, Attributes attributes = {}) override;
  void set_status(StatusCode code, std::string_view description = {}) override;
  void end() override;

  SpanData data() const;

 private:
  mutable std::mutex mutex_;
  SpanData data_;
  std::shared_ptr<SpanExporter> exporter_;
};

class RecordingTracerProvider final : public TracerProvider {
 public:
  explicit RecordingTracerProvider(std::shared_ptr<SpanExporter> exporter);
  std::shared_ptr<Tracer> get_tracer(std::string_view name, std::string_view version) override;

 private:
  std::shared_ptr<SpanExporter> exporter_;
};

}  // namespace zintra_ridizirad::observability
