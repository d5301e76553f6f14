// libFuzzer target for the template engine (build and run with fuzz/run.sh).
//
// The input is a template: its first byte picks the environment (Jinja's sandbox, the immutable
// chat-template one, or one with autoescaping and line statements), the rest is the source. A
// template may fail only with the engine's typed errors; any other exception (std::bad_alloc,
// std::out_of_range, ...), a crash or a sanitizer report is a finding. The limits are small so
// that every input renders quickly; fuzz/seeds/template holds the hostile templates that once got
// through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_ridizirad/template_engine/environment.hpp"

using namespace zintra_ridizirad::template_engine;

namespace {

SandboxLimits small_limits() {
  SandboxLimits limits;
  limits.max_output_size = 1 << 20;
  limits.max_string_size = 1 << 20;
  limits.max_list_size = 100'000;
  limits.max_range_size = 10'000;
  limits.max_loop_iterations = 100'000;
  limits.max_recursion_depth = 64;
  limits.max_work = 50'000'000;
  return limits;
}

const Environment& environment(std::uint8_t selector) {
  static const Environment plain = [] {
    EnvironmentOptions options;
    options.limits = small_limits();
    options.loop_controls = true;
    return Environment(options);
  }();
  static const Environment chat = chat_template_environment(small_limits());
  static const Environment other = [] {
    EnvironmentOptions options;
    options.limits = small_limits();
    options.autoescape = true;
    options.trim_blocks = true;
    options.line_statement_prefix = "#";
    options.line_comment_prefix = "##";
    return Environment(options);
  }();
  switch (selector % 3) {
    case 0: return plain;
    case 1: return chat;
    default: return other;
  }
}

const zintra_core::Json& context() {
  static const zintra_core::Json json = zintra_core::Json::parse(R"({
    "messages": [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Héllo ΣΑΣ"},
                 {"role": "assistant", "content": "Hi", "tool_calls": [{"function": {"name": "f", "arguments": {"a": 1}}}]}],
    "tools": [{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}],
    "bos_token": "<s>", "eos_token": "</s>", "add_generation_prompt": true, "n": 3, "x": 1.5, "s": "a-b c"})");
  return json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view source(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const Environment& env = environment(bytes[0]);
  try {
    (void)env.undeclared_variables(source);
    (void)env.from_string(source).render(context());
  } catch (const zintra_core::Exception&) {
  } catch (...) {
    std::abort();
  }
  return 0;
}
