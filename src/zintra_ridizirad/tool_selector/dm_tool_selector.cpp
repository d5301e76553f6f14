/*
 * Selects the tools relevant to a conversation by asking a decision model one question per tool
 * and keeping those whose probability reaches a threshold. Both public calls go through
 * positions_of, which validates the input, builds the shared state and the questions, awaits the
 * invoker and filters the answers. A tool's position in the input ties everything together: it
 * names the question, appears in its instructions and becomes the returned index. Results keep the
 * input order, even when a maximum count drops some candidates.
 */
#include "zintra_ridizirad/tool_selector/dm_tool_selector.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::tool_selector {

using exceptions::RidiziradTypeError;
using exceptions::RidiziradValueError;
using schema::DMValue;
using zintra_core::Task;
using zintra_core::Tool;

namespace {

// Names are built from the position, not the tool name, so two tools with the same name still get
// separate questions. build_questions and extract_probabilities must both use this function for
// the answers to match.
std::string question_name(std::size_t index) { return std::string(Key::QUESTION_PREFIX) + "_" + std::to_string(index); }

}  // namespace

const schema::DMQuestion& default_relevance_question() {
  // Built once, on the first call, with initialisation that C++ guarantees to be thread-safe.
  // Callers get a reference to the shared constant.
  static const schema::DMQuestion question = schema::DMQuestion::noul(
      "Could this candidate tool be needed at any stage of fulfilling the request?",
      DMValue::Mapping{{Key::TRUE, "The candidate tool may be needed for the request."},
                       {Key::FALSE, "The candidate tool is not needed for the request."}});
  return question;
}

DMToolSelector::DMToolSelector(std::shared_ptr<dm_invoker::BaseDMInvoker> dm_invoker, double threshold,
                               std::optional<schema::DMQuestion> relevance_question)
    : BaseToolSelector("DMToolSelector") {
  // The finite test also rejects NaN. Both ends are accepted, so 0 and 1 are valid thresholds.
  if (!(std::isfinite(threshold) && threshold >= 0.0 && threshold <= 1.0))
    throw RidiziradValueError("threshold must be a finite number between 0 and 1. Set a value within that range.");
  // Answers are later read as NoulAnswer, so a question of another type is refused here, before
  // any request is made.
  if (relevance_question && relevance_question->type != schema::DMQuestionType::NOUL)
    throw RidiziradValueError("relevance_question must be a `noul` question. Pass a `noul` question instead.");
  dm_invoker_ = std::move(dm_invoker);
  threshold_ = threshold;
  // A value of its own: later changes to the caller's question never reach the selector.
  relevance_question_ = relevance_question ? std::move(*relevance_question) : default_relevance_question();
}

Task<std::vector<Tool>> DMToolSelector::select(std::vector<schema::Message> messages, std::vector<Tool> tools,
                                               MaxTools max_tools) {
  // positions_of takes references to the parameters held in this coroutine's frame. They stay
  // valid because the task is awaited before the frame ends.
  auto selecting = positions_of(messages, tools, max_tools);
  std::vector<std::size_t> indices = co_await std::move(selecting);
  std::vector<Tool> selected;
  selected.reserve(indices.size());
  // The positions are distinct, so each chosen tool is moved from once. This must follow the
  // await, since positions_of reads the same vector.
  for (std::size_t index : indices) selected.push_back(std::move(tools[index]));
  co_return selected;
}

Task<std::vector<std::size_t>> DMToolSelector::select_indices(std::vector<schema::Message> messages,
                                                              std::vector<Tool> tools, MaxTools max_tools) {
  auto selecting = positions_of(messages, tools, max_tools);
  co_return co_await std::move(selecting);
}

// Holds the selection logic for both public calls. The arguments are references, so the caller
// must keep them alive until the returned task completes.
Task<std::vector<std::size_t>> DMToolSelector::positions_of(const std::vector<schema::Message>& messages,
                                                            const std::vector<Tool>& tools, MaxTools max_tools) {
  validate_input(messages, tools, max_tools);
  // With no tools there is nothing to ask, so the invoker is not called. Validation has already
  // run by then, and invalid input still fails.
  if (tools.empty()) co_return std::vector<std::size_t>{};
  schema::DMContent state = build_state(messages, tools);
  schema::DMQuestions questions = build_questions(tools);
  auto call = dm_invoker_->invoke(std::move(state), std::move(questions));
  const schema::DMOutput output = co_await std::move(call);
  const std::vector<double> probabilities = extract_probabilities(output, tools.size());

  std::vector<std::size_t> retained;
  // The threshold is inclusive: with 0.5, a probability of exactly 0.5 is kept. Positions are
  // collected in ascending order, which the tie handling below builds on.
  for (std::size_t i = 0; i < probabilities.size(); ++i)
    if (probabilities[i] >= threshold_) retained.push_back(i);
  if (max_tools.value() && retained.size() > static_cast<std::size_t>(*max_tools.value())) {
    // The stable sort settles ties in favour of the earlier tool. With a maximum of 2 and
    // probabilities 0.6, 0.9 and 0.6 at positions 0, 1 and 3, the order becomes 1, 0, 3; cutting
    // leaves 1, 0, and the last sort restores the input order 0, 1.
    std::stable_sort(retained.begin(), retained.end(),
                     [&](std::size_t a, std::size_t b) { return probabilities[a] > probabilities[b]; });
    retained.resize(static_cast<std::size_t>(*max_tools.value()));
    std::sort(retained.begin(), retained.end());
  }
  co_return retained;
}

std::vector<double> DMToolSelector::extract_probabilities(const schema::DMOutput& output, std::size_t tool_count) {
  // Keys are views into the names held by output, so the map must not outlive it. A repeated name
  // is stored once and so lowers the size compared next.
  std::unordered_map<std::string_view, const schema::DMAnswer*> by_name;
  by_name.reserve(output.answers.size());
  for (const auto& [name, answer] : output.answers) by_name.emplace(name, &answer);
  // Equal counts plus the presence of each expected name mean the two sets are identical, so
  // missing, extra and misnamed answers are all refused. For two tools, exactly the names numbered
  // 0 and 1 must be there.
  bool keys_match = by_name.size() == tool_count;
  std::vector<std::string> names;
  names.reserve(tool_count);
  for (std::size_t i = 0; i < tool_count && keys_match; ++i) {
    names.push_back(question_name(i));
    keys_match = by_name.count(names.back()) > 0;
  }
  if (!keys_match)
    throw RidiziradTypeError(
        "The answer keys do not match the requested tool relevance questions. Please retry the invocation.");
  std::vector<double> probabilities;
  probabilities.reserve(tool_count);
  // names is complete only if the loop above never stopped early, which the throw ensures. The
  // lookup with at therefore finds each name, and the probabilities come out in tool order
  // whatever the order of the answers.
  for (const auto& name : names) {
    const auto* noul = std::get_if<schema::NoulAnswer>(by_name.at(name));
    if (!noul)
      throw RidiziradTypeError("The model didn't return a NoulAnswer for answer " + zintra_core::pyfmt::repr(name) +
                               ". Please retry the invocation.");
    probabilities.push_back(noul->noul);
  }
  return probabilities;
}

// The entries are moved in one by one: a braced list would copy every value it holds, and the
// catalog's schemas are most of the request.
schema::DMContent DMToolSelector::build_state(const std::vector<schema::Message>& messages,
                                              const std::vector<Tool>& tools) const {
  DMValue::Sequence message_entries;
  message_entries.reserve(messages.size());
  for (const auto& message : messages) {
    DMValue::Sequence contents;
    contents.reserve(message.contents.size());
    for (const auto& content : message.contents) contents.emplace_back(serialize_content(content));
    DMValue::Mapping entry;
    entry.reserve(2);
    entry.emplace_back(Key::ROLE, std::string(zintra_core::enums::value(message.role)));
    entry.emplace_back(Key::CONTENTS, std::move(contents));
    message_entries.emplace_back(std::move(entry));
  }
  DMValue::Sequence tool_entries;
  tool_entries.reserve(tools.size());
  for (const auto& tool : tools) {
    DMValue::Mapping entry;
    entry.reserve(3);
    entry.emplace_back(Key::NAME, tool.name());
    // A missing description is sent as null instead of being left out, so each tool entry has the
    // same three keys.
    entry.emplace_back(Key::DESCRIPTION, tool.description() ? DMValue(*tool.description()) : DMValue(nullptr));
    // A deep copy: the request never shares a tool's schema.
    entry.emplace_back(Key::INPUT_SCHEMA, DMValue::from_json(tool.input_schema()));
    tool_entries.emplace_back(std::move(entry));
  }
  DMValue::Mapping state;
  state.reserve(2);
  state.emplace_back(Key::MESSAGES, std::move(message_entries));
  state.emplace_back(Key::TOOLS, std::move(tool_entries));
  return state;
}

schema::DMQuestions DMToolSelector::build_questions(const std::vector<Tool>& tools) const {
  schema::DMQuestions questions;
  questions.reserve(tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    DMValue::Mapping instructions;
    instructions.reserve(4);
    instructions.emplace_back(Key::QUESTION, relevance_question_.instructions);
    // The index refers to the tool's place in the list that build_state sends, so both functions
    // must walk the tools in the same order. It also tells apart candidates that share a name.
    instructions.emplace_back(Key::CANDIDATE_INDEX, static_cast<std::int64_t>(i));
    instructions.emplace_back(Key::CANDIDATE_NAME, tools[i].name());
    instructions.emplace_back(Key::TASK, TARGET_TOOL_TASK);
    questions.emplace_back(question_name(i),
                           schema::DMQuestion::noul(std::move(instructions), relevance_question_.criteria));
  }
  return questions;
}

std::string DMToolSelector::serialize_content(const schema::MessageContent& content) const {
  return std::visit(
      [](const auto& item) -> std::string {
        using T = std::decay_t<decltype(item)>;
        // Only text goes to the model in full. A tool call keeps just its name, without arguments,
        // and the other kinds shrink to fixed placeholders.
        if constexpr (std::is_same_v<T, std::string>) {
          return item;
        } else if constexpr (std::is_same_v<T, schema::ToolCall>) {
          return "[tool call: " + item.name + "]";
        } else if constexpr (std::is_same_v<T, schema::ToolResult>) {
          return "[tool result omitted]";
        } else if constexpr (std::is_same_v<T, std::shared_ptr<schema::Attachment>>) {
          // A null pointer is the one content a typed message can hold that is no content.
          if (!item)
            throw RidiziradTypeError(
                "Unsupported message content type 'NoneType'. Provide canonical Message content and retry.");
          return "[attachment omitted]";
        } else {
          // Takes each alternative not named above, so a content type added to the variant later
          // would also be labelled as reasoning unless it gets its own branch.
          return "[reasoning omitted]";
        }
      },
      content);
}

}  // namespace zintra_ridizirad::tool_selector
