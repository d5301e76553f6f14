/*
 * Holds a tool's name, description and input schema together with the function that runs it. Tools
 * are built through the four-argument constructor, which checks name and schema. The function may
 * be absent: such a tool can still be written to JSON, but invoke throws. from_sync wraps a plain
 * function in a coroutine, so invoke deals with one kind of function.
 */
#include "zintra_core/schema/tool.hpp"

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json_depth.hpp"

namespace zintra_core::schema {

Tool::Tool(const Tool& other) = default;
Tool::Tool(Tool&& other) noexcept = default;
Tool& Tool::operator=(const Tool& other) = default;
Tool& Tool::operator=(Tool&& other) noexcept = default;
Tool::~Tool() = default;

Tool::Tool(std::string name, std::optional<std::string> description, Json input_schema)
    : Tool(std::move(name), std::move(description), std::move(input_schema), Function{}) {}

Tool::Tool(std::string name, std::optional<std::string> description, Json input_schema, Function function)
    : name_(std::move(name)),
      description_(std::move(description)),
      input_schema_(std::move(input_schema)),
      function_(std::move(function)) {
  // The parameters are moved from by now, so the checks read the members.
  if (name_.empty()) throw ValueError("A tool needs a name");
  if (!input_schema_.is_object()) throw ValueError("The input schema of tool '" + name_ + "' must be a mapping");
  // A tool is copied, compared and written, each a recursion as deep as its schema.
  if (json_depth(input_schema_) > MAX_JSON_DEPTH)
    throw ValueError("The input schema of tool '" + name_ + "' is nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                     " levels");
}

Tool Tool::from_sync(std::string name, std::optional<std::string> description, Json input_schema,
                     SyncFunction function) {
  Function wrapped;
  // An empty function stays empty instead of being wrapped, so invoke can still report that there
  // is none.
  if (function) {
    wrapped = [function = std::move(function)](Json arguments) -> Task<Json> {
      // The captured function lives in the closure, not in this coroutine's frame, so the closure
      // must outlive the task; invoke holds its copy until the await ends.
      co_return function(arguments);
    };
  }
  return Tool(std::move(name), std::move(description), std::move(input_schema), std::move(wrapped));
}

Task<Json> Tool::invoke() const { return invoke(Json::object()); }

Task<Json> Tool::invoke(Json arguments) const {
  if (!function_) throw NotImplementedError("Tool '" + name_ + "' has no function to invoke");
  // Null counts as no arguments; other values that are not objects are refused.
  if (arguments.is_null()) arguments = Json::object();
  if (!arguments.is_object())
    throw TypeError("The arguments of tool '" + name_ + "' must be a mapping of argument names to values");
  // Copy the function first: the coroutine must not depend on this tool outliving the call.
  Function function = function_;
  co_return co_await function(std::move(arguments));
}

Json Tool::to_json() const {
  Json out = Json::object();
  out["name"] = name_;
  out["description"] = description_ ? Json(*description_) : Json(nullptr);
  out["input_schema"] = input_schema_;
  return out;
}

}  // namespace zintra_core::schema
