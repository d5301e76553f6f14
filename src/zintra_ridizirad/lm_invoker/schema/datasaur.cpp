/*
 * Holds the settings for a JWE token and refuses values that cannot work together. The public ways
 * in, from_json, a Fields value or a lone secret, all end in one constructor, which takes the
 * fields, checks them and derives the key length from the algorithm names. That length is set
 * last, so an object that exists has passed the checks. to_json and repr write the same six fields
 * in the same order.
 */
#include "zintra_ridizirad/lm_invoker/schema/datasaur.hpp"

#include <utility>

#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::lm_invoker::datasaur {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::types::ErrorDetail;

namespace {

constexpr const char* kTitle = "DatasaurJWEConfig";
constexpr const char* kGreaterThanZero = "Input should be greater than 0";

// `expires_in_seconds`: an integer above 0, checked only once it is an integer, as pydantic does.
struct PositiveSeconds {
  std::int64_t value;
  static PositiveSeconds from_json(const Json& v) {
    // A value that is not an integer fails in the conversion, so the range check sees integers
    // alone: 0 is refused, 1 is accepted.
    const auto n = zintra_core::types::FieldConverter<std::int64_t>::convert(v);
    if (n <= 0) zintra_core::types::raise_field_error("greater_than", kGreaterThanZero, v);
    return {n};
  }
};

// Gives the record reader a type whose conversion demands a JSON object while keeping its content
// as it is.
struct Claims {
  Json value;
  static Claims from_json(const Json& v) {
    if (!v.is_object()) zintra_core::types::raise_field_error("dict_type", "Input should be a valid dictionary", v);
    return {v};
  }
};

}  // namespace

// An unknown name yields nullopt rather than an error, so the constructor can word one message for
// both tables.
std::optional<int> jwe_key_size(const std::array<JweKeySize, 6>& table, std::string_view name) {
  for (const auto& entry : table)
    if (entry.name == name) return entry.bytes;
  return std::nullopt;
}

DatasaurJWEConfig::DatasaurJWEConfig(Fields fields, const Json& input)
    : secret_(std::move(fields.secret)),
      claims_(std::move(fields.claims)),
      issuer_(std::move(fields.issuer)),
      expires_in_seconds_(fields.expires_in_seconds),
      alg_(std::move(fields.alg)),
      enc_(std::move(fields.enc)) {
  // Failures are gathered first, so claims given as a list together with a lifetime of 0 are
  // reported as two details of one error. from_json has already checked both fields by type; this
  // covers a Fields value filled in directly.
  std::vector<ErrorDetail> errors;
  if (!claims_.is_object())
    errors.push_back({Json::array({"claims"}), "dict_type", "Input should be a valid dictionary", claims_, true});
  if (expires_in_seconds_ <= 0)
    errors.push_back({Json::array({"expires_in_seconds"}), "greater_than", kGreaterThanZero, expires_in_seconds_, true});
  // Thrown before the key size is looked up, so an unsupported algorithm is reported only once
  // these two fields are right.
  if (!errors.empty()) throw zintra_core::ValidationError(kTitle, std::move(errors));

  // infer_key_size: "dir" takes the content key's size, any other alg its key-wrap key's size.
  const auto size = alg_ == "dir" ? jwe_key_size(JWE_ENCRYPTION_KEY_SIZES, enc_)
                                  : jwe_key_size(JWE_KEY_WRAP_KEY_SIZES, alg_);
  if (!size) {
    const std::string message = "Unsupported JWE configuration: alg=" + zintra_core::pyfmt::repr(alg_) +
                                ", enc=" + zintra_core::pyfmt::repr(enc_) +
                                ". Use a supported JWE algorithm and encryption and retry.";
    // The error shows the caller's own input where there is one. A null `input` means the object
    // was not built from JSON, and its fields are written out instead.
    zintra_core::ValidationError wrapped(
        kTitle, {ErrorDetail{Json::array(), "value_error", "Value error, " + message, input.is_null() ? to_json() : input, true}});
    // The library's own error type travels as the cause, with the same message but without the
    // "Value error, " prefix.
    wrapped.set_cause(std::make_exception_ptr(exceptions::RidiziradValueError(message)));
    throw wrapped;
  }
  key_len_ = *size;
}

// The null Json marks that there is no raw input to quote in an error.
DatasaurJWEConfig::DatasaurJWEConfig(Fields fields) : DatasaurJWEConfig(std::move(fields), Json()) {}

DatasaurJWEConfig::DatasaurJWEConfig(SecretStr secret) : DatasaurJWEConfig(Fields{.secret = std::move(secret)}) {}

DatasaurJWEConfig DatasaurJWEConfig::from_json(const Json& data) {
  zintra_core::RecordReader r(data, kTitle, zintra_core::RecordReader::Extra::ignore);
  // A default-made Fields supplies the fallback values below, so the defaults for issuer,
  // lifetime, alg and enc are stated once, in Fields.
  Fields fields;
  fields.secret = r.required<SecretStr>("secret");
  fields.claims = r.optional<Claims>("claims", Claims{Json::object()}).value;
  fields.issuer = r.optional<std::string>("issuer", fields.issuer);
  fields.expires_in_seconds = r.optional<PositiveSeconds>("expires_in_seconds", {fields.expires_in_seconds}).value;
  fields.alg = r.optional<std::string>("alg", fields.alg);
  fields.enc = r.optional<std::string>("enc", fields.enc);
  r.finish();
  // The raw data goes along so that an unsupported alg or enc is reported against what the caller
  // passed.
  return DatasaurJWEConfig(std::move(fields), data);
}

Json DatasaurJWEConfig::to_json() const {
  return Json{{"secret", secret_},         {"claims", claims_}, {"issuer", issuer_},
              {"expires_in_seconds", expires_in_seconds_}, {"alg", alg_},       {"enc", enc_}};
}

std::string DatasaurJWEConfig::repr() const {
  // The secret is printed through SecretStr's own repr(), not through pyfmt as the other text
  // fields are.
  return zintra_core::types::record_repr(kTitle, {{"secret", secret_.repr()},
                                                  {"claims", zintra_core::pyfmt::repr(claims_)},
                                                  {"issuer", zintra_core::pyfmt::repr(issuer_)},
                                                  {"expires_in_seconds", std::to_string(expires_in_seconds_)},
                                                  {"alg", zintra_core::pyfmt::repr(alg_)},
                                                  {"enc", zintra_core::pyfmt::repr(enc_)}});
}

}  // namespace zintra_ridizirad::lm_invoker::datasaur
