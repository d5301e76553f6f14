// The queries of an invoker that are not model invocations: the context window and the input
// token count, each a provider hook run under the invoker's retry configuration.
#include <cstdint>
#include <utility>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;

Task<schema::ContextWindow> BaseLMInvoker::get_context_window() {
  const auto invoker_scope = current_invoker_scope();
  auto call = zintra_core::retry::retry(retry_config(), [this] { return do_get_context_window(); });
  co_return co_await std::move(call);
}

Task<std::int64_t> BaseLMInvoker::count_input_tokens(schema::Message message) {
  return count_input_tokens(schema::LMInput(std::vector<schema::Message>{std::move(message)}));
}

Task<std::int64_t> BaseLMInvoker::count_input_tokens(std::initializer_list<schema::Message> messages) {
  return count_input_tokens(schema::LMInput(std::vector<schema::Message>(messages)));
}

Task<std::int64_t> BaseLMInvoker::count_input_tokens(std::initializer_list<schema::MessageContent> contents) {
  return count_input_tokens(schema::LMInput(std::vector<schema::MessageContent>(contents)));
}

Task<std::int64_t> BaseLMInvoker::count_input_tokens(schema::LMInput messages) {
  const auto invoker_scope = current_invoker_scope();
  // An empty configuration counts as the caller's: the default hyperparameters take no part, so
  // the count covers what every request sends (system-message, built-in and required settings).
  auto processed = process_input(messages, Kwargs());
  const Kwargs runtime_config = std::move(processed.second);
  auto preparing = prepare_messages(std::move(processed.first));
  const std::vector<schema::Message> prepared = co_await std::move(preparing);
  const Json formatted = format_messages(prepared);
  // Only the provider's count is retried; the input is processed once.
  auto call = zintra_core::retry::retry(retry_config(),
                                        [this, &formatted, &runtime_config] {
                                          return do_count_input_tokens(formatted, runtime_config);
                                        });
  co_return co_await std::move(call);
}

}  // namespace zintra_ridizirad::lm_invoker
