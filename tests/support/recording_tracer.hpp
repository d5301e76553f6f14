#pragma once
// RecordingTracer: records the library's spans for one test (the LM, EM and DM invoker kits and
// the component tests share it).
//
//   RecordingTracer tracer;   // installs a recording provider; restores the no-op one afterwards
//   ... invoke ...
//   tracer.spans();           // the finished spans, in the order they ended
#include <memory>
#include <vector>

#include "zintra_ridizirad/observability/recording.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"

namespace zintra_ridizirad::test_support {

class RecordingTracer {
 public:
  RecordingTracer() : exporter_(std::make_shared<observability::InMemorySpanExporter>()) {
    observability::set_tracer_provider(std::make_shared<observability::RecordingTracerProvider>(exporter_));
  }
  ~RecordingTracer() { observability::set_tracer_provider(nullptr); }
  RecordingTracer(const RecordingTracer&) = delete;
  RecordingTracer& operator=(const RecordingTracer&) = delete;

  std::vector<observability::SpanData> spans() const { return exporter_->finished_spans(); }
  void clear() { exporter_->clear(); }

 private:
  std::shared_ptr<observability::InMemorySpanExporter> exporter_;
};

}  // namespace zintra_ridizirad::test_support
