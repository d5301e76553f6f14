#pragma once
// [BETA] BaseToolSelector: the contract of tool selectors. A selector is given the complete
// messages of one LM request and the candidate tools the caller has already authorised, and
// returns the subset that is relevant, so that fewer tools reach the LM invoker. It only filters:
// it runs no tool and authorises nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/schema/tool.hpp"
#include "zintra_ridizirad/schema/message.hpp"

namespace zintra_ridizirad::tool_selector {

// The cap on the number of tools a selection returns: none, or an integer that
// BaseToolSelector::validate_input requires to be at least 1. A bool does not compile (an
// std::optional<int> would take true as 1); a host's keyword value goes through the Json
// constructor, where a bool, a float (2.0) or a text ("2") is kept as invalid and refused by the
// validation with the max_tools message.
class MaxTools {
 public:
  MaxTools() = default;
  MaxTools(std::nullopt_t) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  MaxTools(T value) : value_(static_cast<std::int64_t>(value)) {}
  MaxTools(bool) = delete;
  // Null is none; an integer its value; anything else is invalid.
  explicit MaxTools(const zintra_core::Json& value);

  bool has_value() const noexcept { return value_.has_value() || invalid_; }
  // Set and an integer (not necessarily positive).
  const std::optional<std::int64_t>& value() const noexcept { return value_; }
  // Given as a value that is not an integer.
  bool invalid() const noexcept { return invalid_; }

 private:
  std::optional<std::int64_t> value_;
  bool invalid_ = false;
};

class BaseToolSelector {
 public:
  virtual ~BaseToolSelector() = default;
  BaseToolSelector(const BaseToolSelector&) = delete;
  BaseToolSelector& operator=(const BaseToolSelector&) = delete;

  // The relevant tools: copies of the given tools, in input order (a Tool is a value; see the
  // concrete selector for the positions). A subclass runs validate_input() first. The base
  // definition raises RidiziradNotImplementedError for a subclass that defers to it. The task
  // owns its arguments (move them in), so it may be stored and awaited later.
  virtual zintra_core::Task<std::vector<zintra_core::Tool>> select(std::vector<schema::Message> messages,
                                                                   std::vector<zintra_core::Tool> tools,
                                                                   MaxTools max_tools = {}) = 0;

  // The shared checks, in this order, the first failure raising RidiziradValueError:
  // max_tools (when given, an integer of at least 1), messages present when tools are given,
  // tool names unique (exact texts: "search" and "Search" differ).
  static void validate_input(const std::vector<schema::Message>& messages,
                             const std::vector<zintra_core::Tool>& tools, const MaxTools& max_tools);

 protected:
  // A C++ base cannot see the concrete class: the subclass passes its name, under which the
  // logger is taken. Logs the two-line beta notice before the subclass checks its arguments.
  explicit BaseToolSelector(std::string class_name);

  const zintra_core::Logger& logger() const noexcept { return logger_; }

 private:
  zintra_core::Logger logger_;
};

}  // namespace zintra_ridizirad::tool_selector
