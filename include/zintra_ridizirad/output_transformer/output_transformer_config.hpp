#pragma once
// Output transformers specified by a type and the named arguments of its constructor: a record,
// a bare type name, or a flat mapping whose "type" entry names the type and whose every other
// entry is one constructor argument.
//
//   OutputTransformerConfig::think_tag();
//   OutputTransformerConfig::from_config(Json{{"type", "event_filter"}, {"event_types", {"thinking"}}});
//   OutputTransformerConfig::validation({"text", "tool_call"}, ValidationOutputMode::ANY);
//
// Constructor arguments by type (a missing required one, or one the class does not take, raises
// zintra_core::TypeError):
//   event_filter  "event_types" (required): JSON array of texts
//   identity, json, think_tag  "event_emitter": handle EventEmitterPtr, or JSON null
//   validation    "output_types" (required): handle std::set<std::string>, or a JSON array of
//                 texts (a mapping read from JSON or YAML has lists, not sets; duplicates merge);
//                 "mode": "all"/"any" (JSON text) or handle ValidationOutputMode
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/schema/enums.hpp"

namespace zintra_core::event {
class EventEmitter;
}
namespace zintra_core {
using event::EventEmitter;
}

// The transformer classes are only named here (factories return shared pointers to them), so that
// a unit that includes the invoker's options does not parse them, the events and the emitter; a
// unit that builds or runs a transformer includes output_transformer.hpp.
namespace zintra_ridizirad::output_transformer {

class BaseOutputTransformer;
using EventEmitterPtr = std::shared_ptr<zintra_core::EventEmitter>;

using schema::OutputTransformerType;
using schema::ValidationOutputMode;

namespace output_transformer_config {
struct Key {
  static constexpr const char* EVENT_TYPES = "event_types";
  static constexpr const char* MODE = "mode";
  static constexpr const char* OUTPUT_TYPES = "output_types";
  static constexpr const char* TYPE = "type";
};
}  // namespace output_transformer_config

using OutputTransformerFactory =
    std::function<std::shared_ptr<BaseOutputTransformer>(const zintra_core::Kwargs&)>;
// Type to transformer class, in the order of the types.
const std::vector<std::pair<OutputTransformerType, OutputTransformerFactory>>& output_transformer_type_map();

class OutputTransformer;

struct OutputTransformerConfig {
  OutputTransformerType type;
  zintra_core::Kwargs kwargs;

  static OutputTransformerConfig identity();
  static OutputTransformerConfig event_filter(std::vector<std::string> event_types);
  static OutputTransformerConfig json();
  static OutputTransformerConfig think_tag();
  static OutputTransformerConfig validation(std::set<std::string> output_types,
                                            ValidationOutputMode mode = ValidationOutputMode::ALL);
  // A record as it is; a type name or a mapping as a new record. RidiziradValueError for a
  // mapping without "type"; ValueError (validate_enum) for a type that names no member. The
  // caller's mapping is not changed.
  static OutputTransformerConfig from_config(const OutputTransformer& config);
  // A new transformer of the record's type, built with `kwargs` alone.
  std::shared_ptr<BaseOutputTransformer> build() const;
};

// One accepted form of an output transformer: a record, a type name (text or member) or
// a mapping (JSON, or Kwargs when a value is not JSON).
class OutputTransformer {
 public:
  // Out of line (output_transformer_config.cpp), so that a unit that includes this header does not
  // compile the union's construction for each alternative.
  OutputTransformer(OutputTransformerConfig config);
  OutputTransformer(OutputTransformerType type);
  OutputTransformer(std::string type_name);
  OutputTransformer(const char* type_name);
  OutputTransformer(zintra_core::Kwargs mapping);
  // A JSON text counts as a type name, a JSON object as a mapping.
  OutputTransformer(const zintra_core::Json& value);
  // Out of line, so that the options holding a list of these compile calls, not the union's
  // copy, move and destruction.
  OutputTransformer(const OutputTransformer& other);
  OutputTransformer(OutputTransformer&& other) noexcept;
  OutputTransformer& operator=(const OutputTransformer& other);
  OutputTransformer& operator=(OutputTransformer&& other) noexcept;
  ~OutputTransformer();

  const std::variant<OutputTransformerConfig, std::string, zintra_core::Kwargs>& value() const noexcept {
    return value_;
  }

 private:
  std::variant<OutputTransformerConfig, std::string, zintra_core::Kwargs> value_;
};

// Deprecated since 0.6 (removed in 0.7; use OutputTransformerConfig::from_config): builds one of
// the older types (identity, json, think_tag) with an event emitter and further arguments. Each
// call reports the deprecation. RidiziradValueError for a type outside the table, and for the
// newer types event_filter and validation.
std::shared_ptr<BaseOutputTransformer> build_output_transformer(std::string_view type,
                                                                EventEmitterPtr event_emitter = nullptr,
                                                                zintra_core::Kwargs kwargs = {});
std::shared_ptr<BaseOutputTransformer> build_output_transformer(OutputTransformerType type,
                                                                EventEmitterPtr event_emitter = nullptr,
                                                                zintra_core::Kwargs kwargs = {});

}  // namespace zintra_ridizirad::output_transformer
