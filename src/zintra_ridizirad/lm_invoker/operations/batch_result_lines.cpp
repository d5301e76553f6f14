// The shared reading of batch results (limits, unreadable lines); see batch_result_lines.hpp.
#include "zintra_ridizirad/lm_invoker/operations/batch_operations/batch_result_lines.hpp"

#include "zintra_core/json_depth.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::lm_invoker::operations::batch_operations {

namespace pyfmt = zintra_core::pyfmt;
using zintra_core::Json;

// Three outcomes: a blank line gives nullopt, a line that does not parse gives a result with error
// set, and only a broken limit throws. One bad line therefore does not cost the caller the rest of
// the results.
std::optional<BatchResultLine> BatchResultLines::read(std::string_view line) {
  // Counted before any exit, so numbers match the position in the input: for a result, a blank
  // line and another result, the numbers are 1 and 3 while the result count is 2.
  ++lines_;
  // Removed before the size check, so a CRLF ending does not count towards the limit.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > MAX_BATCH_RESULT_LINE_BYTES)
    throw exceptions::RidiziradValueError("A result line of batch job " + pyfmt::repr(batch_id_) + " exceeds the limit of " +
                                          std::to_string(MAX_BATCH_RESULT_LINE_BYTES) + " bytes per result.");
  if (pyfmt::strip(line).empty()) return std::nullopt;
  // Counted before parsing, so unreadable lines use up the job's result limit as well.
  count_result();
  BatchResultLine read{.number = lines_};
  try {
    read.data = zintra_core::text::json_loads(line);
  } catch (const zintra_core::exceptions::ValueError& e) {
    read.error = e.message();
  } catch (const zintra_core::exceptions::RecursionError& e) {
    read.error = e.message();
  }
  return read;
}

void BatchResultLines::count_result() {
  // The increment comes first, so exactly MAX_BATCH_RESULTS results are accepted and the next one
  // throws.
  if (++results_ > MAX_BATCH_RESULTS)
    throw exceptions::RidiziradValueError("The results of batch job " + pyfmt::repr(batch_id_) + " exceed the limit of " +
                                          std::to_string(MAX_BATCH_RESULTS) + " results per job.");
}

std::string BatchResultLines::unreadable_key(const BatchResultLine& line) { return "line " + std::to_string(line.number); }

std::string BatchResultLines::unreadable_message(const BatchResultLine& line) const {
  return "Failed to parse line " + std::to_string(line.number) + " of the results of batch job " + pyfmt::repr(batch_id_) +
         ": " + line.error.value_or("") + ".";
}

schema::LMOutput BatchResultLines::unreadable_output(const BatchResultLine& line) const {
  schema::LMOutput output;
  output.finish_details = Json{{"error", {{"type", "response_parse_error"}, {"message", unreadable_message(line)}}}};
  return output;
}

}  // namespace zintra_ridizirad::lm_invoker::operations::batch_operations
