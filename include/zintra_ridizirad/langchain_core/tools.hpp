#pragma once
// LangChain's simple tool: what a chat model is told about a tool. Running tools stays with the
// caller (the LM invoker's tool loop); `func` is carried along as LangChain carries it.
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_core/schema/tool.hpp"

namespace zintra_ridizirad::langchain_core {

struct Tool {
  std::string name;
  std::string description;
  // The JSON schema of the arguments.
  zintra_core::Json args_schema = zintra_core::json_object();
  // Empty for a tool that only describes (a structured-output schema).
  zintra_core::Tool::Function func;

  // {"name", "description", "args_schema"}.
  zintra_core::Json to_json() const {
    return zintra_core::Json{{"name", name}, {"description", description}, {"args_schema", args_schema}};
  }
};

}  // namespace zintra_ridizirad::langchain_core
