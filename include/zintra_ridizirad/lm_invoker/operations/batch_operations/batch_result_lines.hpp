#pragma once
// How every provider's batch retrieve reads its results, whatever carries them (the lines of a
// results file, or the items of a list in the job's reply): bounded, and one broken line costs
// only its own result.
//
//   BatchResultLines lines(batch_id);
//   while (auto text = co_await stream.next_line(BatchResultLines::line_read_limit())) {
//     auto line = lines.read(*text);            // refuses a line over the cap, a result past the count
//     if (!line) continue;                      // a blank line
//     if (line->error) { results[lines.unreadable_key(*line)] = lines.unreadable_output(*line); continue; }
//     ... line->data ...
//   }
//
// Limits: at most MAX_BATCH_RESULTS results per job (a service takes 50,000 to 100,000 requests per
// job) and MAX_BATCH_RESULT_LINE_BYTES per line; past either, a hostile or broken file is refused
// with a RidiziradValueError naming the limit before it can use memory without bound.
//
// A line that is not JSON, or nested deeper than JSON readers go (a RecursionError), becomes an
// errored result of its own under the key "line <n>" (its custom id cannot be read), its finish
// details {"error": {"type": "response_parse_error", "message": ...}}; the other lines keep theirs.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/schema/lm_output.hpp"

namespace zintra_ridizirad::lm_invoker::operations::batch_operations {

inline constexpr std::size_t MAX_BATCH_RESULTS = 100'000;
inline constexpr std::size_t MAX_BATCH_RESULT_LINE_BYTES = std::size_t(64) << 20;

// One non-blank line of a results file.
struct BatchResultLine {
  std::size_t number = 0;            // in the file, from 1, blank lines counted
  zintra_core::Json data;            // the line's value; null when it could not be read
  std::optional<std::string> error;  // why it could not be read (the parser's message)
};

class BatchResultLines {
 public:
  explicit BatchResultLines(std::string batch_id) : batch_id_(std::move(batch_id)) {}

  // What a line reader must keep of one line so that read() can see it is over the cap.
  static constexpr std::size_t line_read_limit() noexcept { return MAX_BATCH_RESULT_LINE_BYTES; }

  // A line without its line end (a trailing "\r" is ignored). nullopt for a blank line; otherwise
  // the line read, or with `error` set when it is no JSON value. RidiziradValueError for a line
  // over the cap and for a result past the count cap.
  std::optional<BatchResultLine> read(std::string_view line);
  // Counts one result that does not come as a line (an item of a list in a reply); the count cap
  // as in read().
  void count_result();

  // The key and the output of a line that could not be read.
  static std::string unreadable_key(const BatchResultLine& line);
  schema::LMOutput unreadable_output(const BatchResultLine& line) const;
  // The warning a provider logs for such a line (the same text as the output's message).
  std::string unreadable_message(const BatchResultLine& line) const;

  const std::string& batch_id() const noexcept { return batch_id_; }

 private:
  std::string batch_id_;
  std::size_t lines_ = 0;
  std::size_t results_ = 0;
};

}  // namespace zintra_ridizirad::lm_invoker::operations::batch_operations
