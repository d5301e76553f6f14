#pragma once
// Tool-result messages as the tool round makes them, for formatters that join a run of them.
#include <vector>

#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_ridizirad::lm_invoker::detail {

// Whether two tool-result messages follow one another, so that
// merge_adjacent_tool_result_messages would join them (otherwise it returns a copy of the input).
bool has_adjacent_tool_results(const std::vector<schema::Message>& messages);

}  // namespace zintra_ridizirad::lm_invoker::detail
