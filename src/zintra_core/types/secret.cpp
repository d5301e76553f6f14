#include "zintra_core/types/secret.hpp"

#include <string.h>  // explicit_bzero

#include "zintra_core/text/known_secrets.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_core::types {

namespace {

// Overwrites the whole buffer of `s`, including the bytes past its size that a move or a shorter
// assignment leaves behind, in a way the compiler may not drop as a dead store.
void wipe_string(std::string& s) noexcept {
  s.resize(s.capacity());  // never reallocates; makes the whole buffer addressable
  explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

SecretStr::SecretStr(std::string value) : value_(std::move(value)) {
  wipe_string(value);
  text::retain_known_secret(value_);
}

SecretStr::SecretStr(const SecretStr& other) : value_(other.value_) { text::retain_known_secret(value_); }

// A move hands the known secret over: only the moved-from buffer is wiped, nothing is let go.
SecretStr::SecretStr(SecretStr&& other) noexcept : value_(std::move(other.value_)) { wipe_string(other.value_); }

SecretStr& SecretStr::operator=(const SecretStr& other) {
  if (this != &other) {
    text::retain_known_secret(other.value_);
    wipe();
    value_ = other.value_;
  }
  return *this;
}

SecretStr& SecretStr::operator=(SecretStr&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    wipe_string(other.value_);
  }
  return *this;
}

SecretStr::~SecretStr() { wipe(); }

void SecretStr::wipe() noexcept {
  text::release_known_secret(value_);
  wipe_string(value_);
}

std::string SecretStr::str() const { return value_.empty() ? "" : "**********"; }

std::string SecretStr::repr() const { return "SecretStr('" + str() + "')"; }

void to_json(Json& j, const SecretStr& s) { j = s.str(); }

void from_json(const Json& j, SecretStr& s) { s = FieldConverter<SecretStr>::convert(j); }

SecretStr FieldConverter<SecretStr>::convert(const Json& v) {
  if (!v.is_string()) raise_field_error("string_type", "Input should be a valid string", v);
  return SecretStr(v.get<std::string>());
}

}  // namespace zintra_core::types
