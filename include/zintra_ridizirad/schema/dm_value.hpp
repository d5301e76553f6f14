#pragma once
// DMValue, the value decision models work on. A header of its own rather than beside the other
// aliases in type_alias.hpp, which every message includes: its eight-way union is compiled only by
// the units that use it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::schema {

class Attachment;

// A JSON-like value, possibly holding attachments, that decision models work on; nests to any
// depth. Mappings keep their insertion order.
class DMValue {
 public:
  using Mapping = std::vector<std::pair<std::string, DMValue>>;
  using Sequence = std::vector<DMValue>;
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string,
                               std::shared_ptr<Attachment>, Mapping, Sequence>;

  // Out of line (type_alias.cpp): each would make every unit that includes this header compile
  // the union's converting construction for its alternative.
  DMValue();
  DMValue(std::nullptr_t);
  DMValue(bool v);
  DMValue(int v);
  DMValue(std::int64_t v);
  DMValue(double v);
  DMValue(const char* v);
  DMValue(std::string v);
  DMValue(std::shared_ptr<Attachment> v);
  DMValue(Mapping v);
  DMValue(Sequence v);

  const Storage& value() const noexcept { return value_; }
  Storage& value() noexcept { return value_; }
  template <class T>
  bool holds() const noexcept {
    return std::holds_alternative<T>(value_);
  }
  template <class T>
  const T& get() const {
    return std::get<T>(value_);
  }

  // JSON values become DMValues; a JSON object is always a mapping (never an attachment).
  static DMValue from_json(const zintra_core::Json& value);
  // Attachments are written in their mapping forms.
  zintra_core::Json to_json() const;
  std::string repr() const;

 private:
  Storage value_;
};

}  // namespace zintra_ridizirad::schema
