// libFuzzer target for what a provider sends back to an LM invoker, through the public API (build
// and run with fuzz/run.sh; it links the whole library).
//
// The first byte chooses the invoker (OpenAI Responses, OpenAI Chat Completions, Anthropic,
// Gemini, Gemini with image generation), a standard or a streamed call, and the status; the rest is the reply's body, which a
// loopback server sends as JSON or as an event stream. The call gives an output or one of the
// library's typed errors, and the output prints.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zintra_core/concurrency/run.hpp"
#include "zintra_core/event/event_emitter.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/anthropic_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/google_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/openai_chat_completions_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/openai_lm_invoker.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"

#include "../examples/fake/fake_server.hpp"

namespace lm = zintra_ridizirad::lm_invoker;

namespace {

struct Current {
  std::mutex mutex;
  example_fake::Reply reply;
};

Current& current() {
  static Current instance;
  return instance;
}

const example_fake::FakeServer& server() {
  static const example_fake::FakeServer instance([](const example_fake::Request&) {
    std::lock_guard lock(current().mutex);
    return current().reply;
  });
  return instance;
}

zintra_core::RetryConfig no_retry() { return zintra_core::RetryConfig{.max_retries = 0, .timeout = 10.0}; }

// One invoker of each kind for the whole run, all pointed at the loopback server.
std::shared_ptr<lm::BaseLMInvoker> invoker(unsigned kind) {
  static const auto invokers = [] {
    const std::string base = server().base_url();
    setenv("GOOGLE_GEMINI_BASE_URL", base.c_str(), 1);
    std::array<std::shared_ptr<lm::BaseLMInvoker>, 5> all;
    {
      lm::OpenAILMInvoker::Options o;
      o.model_name = "m";
      o.api_key = zintra_core::SecretStr("sk-fuzz");
      o.base_url = base + "/v1";
      o.common.retry_config = no_retry();
      all[0] = lm::OpenAILMInvoker::create(std::move(o));
    }
    {
      lm::OpenAIChatCompletionsLMInvoker::Options o;
      o.model_name = "m";
      o.api_key = zintra_core::SecretStr("sk-fuzz");
      o.base_url = base + "/v1";
      o.common.retry_config = no_retry();
      all[1] = lm::OpenAIChatCompletionsLMInvoker::create(std::move(o));
    }
    {
      lm::AnthropicLMInvoker::Options o;
      o.model_name = "m";
      o.api_key = zintra_core::SecretStr("sk-ant-fuzz");
      o.model_kwargs.set("base_url", base);
      o.common.retry_config = no_retry();
      all[2] = lm::AnthropicLMInvoker::create(std::move(o));
    }
    {
      lm::GoogleLMInvoker::Options o;
      o.model_name = "gemini-fuzz";
      o.api_key = zintra_core::SecretStr("AIza-fuzz");
      o.common.retry_config = no_retry();
      all[3] = lm::GoogleLMInvoker::create(std::move(o));
    }
    {
      // With image generation, the reply's inline bytes become attachments (MIME detection).
      lm::GoogleLMInvoker::Options o;
      o.model_name = "gemini-fuzz-image";
      o.api_key = zintra_core::SecretStr("AIza-fuzz");
      o.common.tools = {zintra_ridizirad::schema::NativeTool::image_generation()};
      o.common.retry_config = no_retry();
      all[4] = lm::GoogleLMInvoker::create(std::move(o));
    }
    return all;
  }();
  return invokers[kind];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = bytes[0];
  const bool streamed = flags & 4;
  static constexpr int statuses[] = {200, 200, 200, 200, 200, 400, 429, 500};
  {
    std::lock_guard lock(current().mutex);
    current().reply.status = statuses[(flags >> 3) % 8];
    current().reply.content_type = streamed ? "text/event-stream" : "application/json";
    current().reply.body.assign(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  }
  // Bits 0-1 and 7: the invoker (the Gemini image model for kind 3 with bit 7).
  auto lm_invoker = invoker((flags & 3) == 3 && (flags & 0x80) ? 4 : flags & 3);
  auto emitter = std::make_shared<zintra_core::EventEmitter>();
  try {
    auto task = streamed ? lm_invoker->invoke("Hi", {.event_emitter = emitter}) : lm_invoker->invoke("Hi");
    const auto output = zintra_core::concurrency::syncify(std::move(task));
    (void)output.repr();
  } catch (const zintra_core::exceptions::Exception&) {
    // a typed error: what a caller catches
  }
  return 0;
}
