/*
 * Records spans in memory and hands each finished one to an exporter. A provider makes tracers
 * that share its exporter, a tracer fills in the ids, parent and start time, and the span collects
 * changes under its lock until end() is called. Ending freezes the data and exports a copy, after
 * which changes are ignored.
 */
#include "zintra_ridizirad/observability/recording.hpp"

#include <cstdio>
#include <random>

namespace zintra_ridizirad::observability {

namespace {

// Draws 64-bit words and turns each into up to 16 digits, lowest four bits first. A 16-byte trace
// id takes two words and 32 digits, an 8-byte span id one word and 16 digits.
std::string random_hex(std::size_t bytes) {
  // One engine per thread, so drawing needs no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::string out;
  out.reserve(bytes * 2);
  static constexpr char digits[] = "0123456789abcdef";
  while (out.size() < bytes * 2) {
    std::uint64_t word = engine();
    for (int i = 0; i < 16 && out.size() < bytes * 2; ++i, word >>= 4) out += digits[word & 0xF];
  }
  return out;
}

// Keeps keys unique: a repeated key takes the new value in its old position, so the last write
// wins.
void put_attribute(Attributes& attributes, std::string_view key, AttributeValue value) {
  for (auto& entry : attributes) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  attributes.emplace_back(std::string(key), std::move(value));
}

class RecordingTracer final : public Tracer {
 public:
  RecordingTracer(std::string name, std::string version, std::shared_ptr<SpanExporter> exporter)
      : name_(std::move(name)), version_(std::move(version)), exporter_(std::move(exporter)) {}

  std::shared_ptr<Span> start_span(std::string_view name, SpanKind kind, Attributes attributes,
                                   std::shared_ptr<Span> parent) override {
    // get_current_span gives an invalid span rather than null, so the parent can be dereferenced
    // below.
    if (!parent) parent = get_current_span();
    SpanData data;
    data.name = std::string(name);
    data.kind = kind;
    data.scope_name = name_;
    data.scope_version = version_;
    SpanContext parent_context = parent->context();
    // A valid parent passes on its trace id, which keeps the two spans in one trace. Otherwise
    // this span is a root, has no parent and starts a trace of its own.
    if (parent_context.is_valid()) {
      data.parent = parent_context;
      data.context.trace_id = parent_context.trace_id;
    } else {
      data.context.trace_id = random_hex(16);
    }
    data.context.span_id = random_hex(8);
    // Added one by one so that duplicate keys in the caller's list are merged as set_attribute
    // would do.
    for (auto& [key, value] : attributes) put_attribute(data.attributes, key, std::move(value));
    data.start_time = std::chrono::system_clock::now();
    return std::make_shared<RecordingSpan>(std::move(data), exporter_);
  }

 private:
  std::string name_;
  std::string version_;
  std::shared_ptr<SpanExporter> exporter_;
};

}  // namespace

std::optional<AttributeValue> SpanData::attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes)
    if (k == key) return v;
  return std::nullopt;
}

void InMemorySpanExporter::export_span(const SpanData& span) {
  std::lock_guard lock(mutex_);
  spans_.push_back(span);
}

std::vector<SpanData> InMemorySpanExporter::finished_spans() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so later exports do not change what the caller holds.
  return spans_;
}

void InMemorySpanExporter::clear() {
  std::lock_guard lock(mutex_);
  spans_.clear();
}

RecordingSpan::RecordingSpan(SpanData data, std::shared_ptr<SpanExporter> exporter)
    : data_(std::move(data)), exporter_(std::move(exporter)) {}

SpanContext RecordingSpan::context() const {
  std::lock_guard lock(mutex_);
  return data_.context;
}

bool RecordingSpan::is_recording() const {
  std::lock_guard lock(mutex_);
  // The end time doubles as the ended flag, here and in the methods that change the span.
  return !data_.end_time.has_value();
}

// As in OpenTelemetry, an ended span ignores further changes.
void RecordingSpan::set_attribute(std::string_view key, AttributeValue value) {
  std::lock_guard lock(mutex_);
  if (data_.end_time) return;
  put_attribute(data_.attributes, key, std::move(value));
}

void RecordingSpan::add_event(std::string_view name, Attributes attributes) {
  std::lock_guard lock(mutex_);
  if (data_.end_time) return;
  data_.events.push_back({std::string(name), std::move(attributes), std::chrono::system_clock::now()});
}

void RecordingSpan::set_status(StatusCode code, std::string_view description) {
  std::lock_guard lock(mutex_);
  if (data_.end_time) return;
  // OK is final, and a description only goes with ERROR, as OpenTelemetry has it.
  if (data_.status == StatusCode::OK) return;
  data_.status = code;
  // Moving to a status other than ERROR also clears an earlier description.
  data_.status_description = code == StatusCode::ERROR ? std::string(description) : std::string();
}

void RecordingSpan::end() {
  SpanData finished;
  {
    std::lock_guard lock(mutex_);
    // A second call returns here, so a span is exported once at most, even if two threads end it
    // together.
    if (data_.end_time) return;
    data_.end_time = std::chrono::system_clock::now();
    finished = data_;
  }
  // Works on the copy with the lock released: a slow exporter does not hold up other users of the
  // span, and one that reads the span does not wait on a lock its own thread holds.
  if (exporter_) exporter_->export_span(finished);
}

SpanData RecordingSpan::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

RecordingTracerProvider::RecordingTracerProvider(std::shared_ptr<SpanExporter> exporter)
    : exporter_(std::move(exporter)) {}

std::shared_ptr<Tracer> RecordingTracerProvider::get_tracer(std::string_view name,
                                                            std::string_view version) {
  return std::make_shared<RecordingTracer>(std::string(name), std::string(version), exporter_);
}

}  // namespace zintra_ridizirad::observability
