#pragma once
// The library's one tracer and the keys of the span attributes it writes.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "zintra_ridizirad/observability/trace_api.hpp"

namespace zintra_ridizirad::observability {

// Instrumentation name of the library's tracer.
inline constexpr const char* TRACER_NAME = "zintra-inference";

// The process-wide tracer, named TRACER_NAME and versioned with the library version. Created on
// first use and then the same object for every call; it comes from the global provider, so its
// spans go to whatever provider the host has set.
std::shared_ptr<Tracer> get_tracer();

// Span attribute keys. The two usage keys also serve as keys of `LMOutput::metadata`, through
// which provider code hands an invalid-usage verdict to the span writer.
struct SpanAttribute {
  static constexpr const char* COMPONENT_NAME = "zintra.component.name";
  static constexpr const char* ERROR_TYPE = "error.type";
  static constexpr const char* INPUT_MESSAGES = "gen_ai.input.messages";
  static constexpr const char* OPERATION_NAME = "gen_ai.operation.name";
  static constexpr const char* OUTPUT_MESSAGES = "gen_ai.output.messages";
  static constexpr const char* PROVIDER_NAME = "gen_ai.provider.name";
  static constexpr const char* REQUEST_MODEL = "gen_ai.request.model";
  static constexpr const char* REQUEST_STREAM = "gen_ai.request.stream";
  static constexpr const char* RESPONSE_IS_BYOK = "zintra.response.is_byok";
  static constexpr const char* RESPONSE_PROVIDER_NAME = "zintra.response.provider.name";
  static constexpr const char* RESPONSE_TIME_TO_FIRST_CHUNK = "gen_ai.response.time_to_first_chunk";
  static constexpr const char* SYSTEM_INSTRUCTIONS = "gen_ai.system_instructions";
  static constexpr const char* TOOL_DEFINITIONS = "gen_ai.tool.definitions";
  static constexpr const char* USAGE_CACHE_READ_INPUT_TOKENS = "gen_ai.usage.cache_read.input_tokens";
  static constexpr const char* USAGE_CACHE_WRITE_INPUT_TOKENS = "gen_ai.usage.cache_write.input_tokens";
  static constexpr const char* USAGE_INPUT_TOKENS = "gen_ai.usage.input_tokens";
  static constexpr const char* USAGE_OUTPUT_TOKENS = "gen_ai.usage.output_tokens";
  static constexpr const char* USAGE_REASONING_OUTPUT_TOKENS = "gen_ai.usage.reasoning.output_tokens";
  static constexpr const char* USAGE_STATUS = "zintra.usage.status";
  static constexpr const char* USAGE_INVALID_REASON = "zintra.usage.invalid_reason";
};

namespace detail {

// Creates a tracer once, however many threads ask at the same time: the unlocked read serves
// every call after the first; a factory that throws leaves the cell empty for the next call.
class OnceTracer {
 public:
  using Factory = std::function<std::shared_ptr<Tracer>()>;
  explicit OnceTracer(Factory factory) : factory_(std::move(factory)) {}
  std::shared_ptr<Tracer> get();

 private:
  Factory factory_;
  std::atomic<bool> ready_{false};
  std::shared_ptr<Tracer> tracer_;  // written once, before ready_ turns true
  std::mutex mutex_;
};

}  // namespace detail

}  // namespace zintra_ridizirad::observability
