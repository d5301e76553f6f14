#pragma once
// A secret text (pydantic's SecretStr): prints masked, compares by value, wiped on destruction,
// and known to the blanking step of every text the library shows while it lives
// (zintra_core/text/known_secrets.hpp).
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"

namespace zintra_core::types {

class SecretStr {
 public:
  SecretStr() = default;
  // Takes the text over and wipes what the moved-from argument still holds.
  explicit SecretStr(std::string value);
  SecretStr(const SecretStr& other);
  SecretStr(SecretStr&& other) noexcept;
  SecretStr& operator=(const SecretStr& other);
  SecretStr& operator=(SecretStr&& other) noexcept;
  ~SecretStr();

  // The secret itself; the only way to read it.
  const std::string& get_secret_value() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }
  // "**********" when set, "" when empty (pydantic's str form).
  std::string str() const;
  // "SecretStr('**********')".
  std::string repr() const;

  friend bool operator==(const SecretStr& a, const SecretStr& b) { return a.value_ == b.value_; }

 private:
  void wipe() noexcept;
  std::string value_;
};

// JSON dumps of records write the masked form, never the secret; reading takes a string
// (ValidationError "string_type" otherwise).
void to_json(Json& j, const SecretStr& s);
void from_json(const Json& j, SecretStr& s);

}  // namespace zintra_core::types

namespace zintra_core {
using types::SecretStr;
}
