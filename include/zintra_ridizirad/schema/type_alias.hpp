#pragma once
// The union types the interfaces of the whole library share.
//
// Attachments are held by std::shared_ptr in every union: a content item, an output item or a
// decision value holds the very attachment its producer made (subclasses such as URLAttachment
// keep their dynamic type).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/schema/tool.hpp"
#include "zintra_ridizirad/schema/native_tool.hpp"
#include "zintra_ridizirad/schema/thinking.hpp"
#include "zintra_ridizirad/schema/tool_call.hpp"
#include "zintra_ridizirad/schema/tool_result.hpp"

namespace zintra_ridizirad::schema {

class Attachment;

// A tool offered to a language model: a function tool, a native tool, or a native tool given by
// its type name or as a mapping (see NativeTool::from_str_or_dict). The type name may be a
// literal: `tools = {weather, "web_search"}`.
struct LMTool : std::variant<zintra_core::Tool, NativeTool, std::string, zintra_core::Json> {
  using variant::variant;
  // A literal would convert to the text and to the JSON alike; it is the type name. Out of line
  // (type_alias.cpp), like DMValue's constructors.
  LMTool(const char* type_name);
  // Out of line too: the options that hold a list of tools then compile calls, not the union's
  // copy, move and destruction.
  LMTool(const LMTool& other);
  LMTool(LMTool&& other) noexcept;
  LMTool& operator=(const LMTool& other);
  LMTool& operator=(LMTool&& other) noexcept;
  ~LMTool();
};

// ---- Structured output models -----------------------------------------------------------------

// An instance of a structured-output model: a validated record known by its class name.
class ModelInstance {
 public:
  virtual ~ModelInstance() = default;
  virtual std::string class_name() const = 0;
  // The record's mapping form.
  virtual zintra_core::Json model_dump() const = 0;
  virtual std::string repr() const = 0;
};

// A "model class" given as a response schema: its name, its JSON schema, and the validation of
// JSON into an instance.
class ModelClass {
 public:
  using Validator = std::function<std::shared_ptr<const ModelInstance>(const zintra_core::Json&)>;

  ModelClass(std::string name, zintra_core::Json json_schema, Validator validator);
  ModelClass(const ModelClass& other);
  ModelClass(ModelClass&& other) noexcept;
  ModelClass& operator=(const ModelClass& other);
  ModelClass& operator=(ModelClass&& other) noexcept;
  ~ModelClass();

  // The model class of a record type T (static T::from_json, T::to_json(), T::repr()).
  template <class T>
  static ModelClass of(std::string name, zintra_core::Json json_schema);

  const std::string& name() const noexcept { return name_; }
  const zintra_core::Json& model_json_schema() const noexcept { return json_schema_; }
  // Validates `data` into an instance; the record's own ValidationError otherwise.
  std::shared_ptr<const ModelInstance> model_validate(const zintra_core::Json& data) const;

 private:
  std::string name_;
  zintra_core::Json json_schema_;
  Validator validator_;
};

// An instance of a C++ record type as a ModelInstance.
template <class T>
class RecordInstance final : public ModelInstance {
 public:
  RecordInstance(std::string class_name, T value) : class_name_(std::move(class_name)), value_(std::move(value)) {}
  std::string class_name() const override { return class_name_; }
  zintra_core::Json model_dump() const override { return value_.to_json(); }
  std::string repr() const override { return value_.repr(); }
  const T& value() const noexcept { return value_; }

 private:
  std::string class_name_;
  T value_;
};

template <class T>
ModelClass ModelClass::of(std::string name, zintra_core::Json json_schema) {
  return ModelClass(name, std::move(json_schema), [name](const zintra_core::Json& data) {
    return std::shared_ptr<const ModelInstance>(std::make_shared<RecordInstance<T>>(name, T::from_json(data)));
  });
}

// The schema of a structured response: a JSON schema mapping, or a model class.
using ResponseSchema = std::variant<zintra_core::Json, ModelClass>;

// ---- Message contents -------------------------------------------------------------------------

// One content item of a message.
using MessageContent = std::variant<std::string, std::shared_ptr<Attachment>, ToolCall, ToolResult, Thinking>;

// The JSON form of one item: a text as JSON text, a record as its mapping form.
zintra_core::Json content_to_json(const MessageContent& content);
// Reads one item back. The union has no tag, so the kind is told by an explicit rule:
// a JSON text is a text; an object with "args" is a ToolCall; else one with "output" is a
// ToolResult; else one with "thinking" is a Thinking; any other object is an attachment.
MessageContent content_from_json(const zintra_core::Json& value);
std::string content_repr(const MessageContent& content);

// ---- Embedding and decision values ----------------------------------------------------------

// One item of a multimodal embedding input: a text or an attachment (a URLAttachment included).
using EMContentItem = std::variant<std::string, std::shared_ptr<Attachment>>;
// One input of an embedding model: a text, an attachment (a URLAttachment included), or a
// multimodal tuple of items, which the EM framework embeds and fuses into one vector.
using EMContent = std::variant<std::string, std::shared_ptr<Attachment>, std::vector<EMContentItem>>;

// One embedding vector.
using Vector = std::vector<double>;

}  // namespace zintra_ridizirad::schema
