#pragma once
// Input transformers specified by a type and the named arguments of its constructor: a record,
// a bare type name, or a flat mapping whose "type" entry names the type and whose every other
// entry is one constructor argument.
//
//   InputTransformerConfig::from_config("filter_empty").build();
//   InputTransformerConfig::from_config(Json{{"type", "identity"}});
//   build_input_transformer("identity");
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/schema/enums.hpp"

// The transformer classes are only named here (factories return shared pointers to them), so that
// a unit that includes the invoker's options does not parse them and lay out what they hold; a
// unit that builds or runs a transformer includes input_transformer.hpp.
namespace zintra_ridizirad::input_transformer {

class BaseInputTransformer;

using schema::InputTransformerType;

namespace input_transformer_config {
struct Key {
  static constexpr const char* TYPE = "type";
};
}  // namespace input_transformer_config

// Builds a transformer from the constructor arguments; an argument the class does not take
// raises zintra_core::TypeError.
using InputTransformerFactory = std::function<std::shared_ptr<BaseInputTransformer>(const zintra_core::Kwargs&)>;
// Type to transformer class, in the order of the types.
const std::vector<std::pair<InputTransformerType, InputTransformerFactory>>& input_transformer_type_map();

class InputTransformer;

struct InputTransformerConfig {
  InputTransformerType type;
  zintra_core::Kwargs kwargs;

  static InputTransformerConfig identity();
  static InputTransformerConfig filter_empty();
  // A record as it is; a type name or a mapping as a new record. RidiziradValueError for a
  // mapping without "type"; ValueError (validate_enum) for a type that names no member. The
  // caller's mapping is not changed.
  static InputTransformerConfig from_config(const InputTransformer& config);
  // A new transformer of the record's type, built with `kwargs` alone.
  std::shared_ptr<BaseInputTransformer> build() const;
};

// One accepted form of an input transformer: a record, a type name (text or member) or
// a mapping (JSON, or Kwargs when a value is not JSON).
class InputTransformer {
 public:
  // Out of line (input_transformer_config.cpp), so that a unit that includes this header does not
  // compile the union's construction for each alternative.
  InputTransformer(InputTransformerConfig config);
  InputTransformer(InputTransformerType type);
  InputTransformer(std::string type_name);
  InputTransformer(const char* type_name);
  InputTransformer(zintra_core::Kwargs mapping);
  // A JSON text counts as a type name, a JSON object as a mapping.
  InputTransformer(const zintra_core::Json& value);
  // Out of line, so that the options holding a list of these compile calls, not the union's
  // copy, move and destruction.
  InputTransformer(const InputTransformer& other);
  InputTransformer(InputTransformer&& other) noexcept;
  InputTransformer& operator=(const InputTransformer& other);
  InputTransformer& operator=(InputTransformer&& other) noexcept;
  ~InputTransformer();

  const std::variant<InputTransformerConfig, std::string, zintra_core::Kwargs>& value() const noexcept {
    return value_;
  }

 private:
  std::variant<InputTransformerConfig, std::string, zintra_core::Kwargs> value_;
};

// A new transformer of `type` built with `kwargs`. The type is not validated first: a text equal
// to a member's value finds that member; any other text raises RidiziradValueError
// ("Invalid input transformer type: 'bogus'. Valid options: {...}. ...").
std::shared_ptr<BaseInputTransformer> build_input_transformer(std::string_view type, zintra_core::Kwargs kwargs = {});
std::shared_ptr<BaseInputTransformer> build_input_transformer(InputTransformerType type, zintra_core::Kwargs kwargs = {});

}  // namespace zintra_ridizirad::input_transformer
