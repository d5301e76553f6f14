#pragma once
// Function tools: a name, an optional description, a JSON-schema of the arguments and, for tools
// that can be run here, the function that runs them.
#include <functional>
#include <optional>
#include <string>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"

namespace zintra_core::schema {

class Tool {
 public:
  // The tool's function: receives the arguments as one JSON object (keyword arguments by name)
  // and returns the tool's result.
  using Function = std::function<Task<Json>(Json arguments)>;
  using SyncFunction = std::function<Json(const Json& arguments)>;

  // A definition only (name, description, schema), as model invokers build for response schemas.
  // `input_schema` must be a JSON object (ValueError otherwise); the name must not be empty.
  Tool(std::string name, std::optional<std::string> description, Json input_schema);
  Tool(std::string name, std::optional<std::string> description, Json input_schema, Function function);
  Tool(const Tool& other);
  Tool(Tool&& other) noexcept;
  Tool& operator=(const Tool& other);
  Tool& operator=(Tool&& other) noexcept;
  ~Tool();
  // A tool whose function does not wait on anything.
  static Tool from_sync(std::string name, std::optional<std::string> description, Json input_schema,
                        SyncFunction function);

  const std::string& name() const noexcept { return name_; }
  const std::optional<std::string>& description() const noexcept { return description_; }
  const Json& input_schema() const noexcept { return input_schema_; }
  bool has_function() const noexcept { return static_cast<bool>(function_); }

  // Runs the tool with its arguments (a JSON object; null counts as no arguments). Errors of the
  // function reach the caller unchanged. A definition-only tool raises NotImplementedError; a
  // non-object argument value raises TypeError. Without arguments: an empty mapping (an overload,
  // not a default JSON argument, which would make every including unit compile Json's destruction).
  Task<Json> invoke() const;
  Task<Json> invoke(Json arguments) const;

  // {"name": ..., "description": ..., "input_schema": ...}.
  Json to_json() const;

 private:
  std::string name_;
  std::optional<std::string> description_;
  Json input_schema_;
  Function function_;
};

}  // namespace zintra_core::schema

namespace zintra_core {
using schema::Tool;
}
