/*
 * Guards the input of tool selection. MaxTools reads the limit from JSON and only remembers a
 * wrong type; validate_input later turns that into an error, next to its checks on messages and
 * tool names. The base select produces no selection of its own and throws.
 */
#include "zintra_ridizirad/tool_selector/tool_selector.hpp"

#include <string_view>
#include <unordered_set>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::tool_selector {

using exceptions::RidiziradValueError;

namespace {

constexpr const char* BETA_NOTICE =
    "The 'ToolSelector' module is currently in beta and may be subject to changes in the future.\n"
    "Please exercise caution when using it in production environments.";

}  // namespace

MaxTools::MaxTools(const zintra_core::Json& value) {
  // Null counts as no limit given: value_ stays unset and validate_input accepts it. A value such
  // as 2.5 or "3" sets invalid_ instead of throwing here.
  if (value.is_null()) return;
  if (value.is_number_integer()) value_ = value.get<std::int64_t>();
  else invalid_ = true;
}

BaseToolSelector::BaseToolSelector(std::string class_name)
    : logger_(zintra_core::LoggerManager().get_logger(class_name)) {
  logger_.info_once(BETA_NOTICE);
}

zintra_core::Task<std::vector<zintra_core::Tool>> BaseToolSelector::select(const std::vector<schema::Message>&,
                                                                           const std::vector<zintra_core::Tool>&,
                                                                           MaxTools) {
  throw exceptions::RidiziradNotImplementedError();
  // Never reached, but the co_return makes this function a coroutine, so the throw above happens
  // inside its body.
  co_return std::vector<zintra_core::Tool>{};
}

void BaseToolSelector::validate_input(const std::vector<schema::Message>& messages,
                                      const std::vector<zintra_core::Tool>& tools, const MaxTools& max_tools) {
  if (max_tools.invalid() || (max_tools.value() && *max_tools.value() < 1))
    throw RidiziradValueError("max_tools must be a positive integer. Set a value of 1 or more.");
  // An empty message list passes only when there are no candidate tools either.
  if (messages.empty() && !tools.empty())
    throw RidiziradValueError(
        "messages must not be empty when candidate tools are provided. Add the complete LM input and retry.");
  // A failed insert marks a repeated name: tools named a, b, a are refused at the third.
  std::unordered_set<std::string_view> names;
  names.reserve(tools.size());
  for (const auto& tool : tools)
    if (!names.insert(tool.name()).second)
      throw RidiziradValueError("Candidate tool names must be unique. Rename duplicates and retry.");
}

}  // namespace zintra_ridizirad::tool_selector
