/*
 * Turns the loose keywords of an LM invoker's constructor into typed optional values. The
 * constructor checks the keyword names up front, so the readers deal only with values. A missing
 * keyword and a null both come back as nullopt, and model_name() turns that into an error. Only a
 * reference to the Kwargs is kept, so the caller's object must outlive the reader.
 */
#include "lm_keywords.hpp"

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::lm_invoker::detail {

using zintra_core::Kwargs;
using zintra_core::SecretStr;

LMKeywords::LMKeywords(const Kwargs& kwargs, std::string_view class_name, std::vector<std::string_view> own,
                       std::initializer_list<std::string_view> lacking, WrongTypeText wrong_type)
    : kwargs_(kwargs), class_name_(class_name), wrong_type_(wrong_type) {
  LMInvokerOptions::check_keywords(kwargs, class_name, std::move(own), lacking);
}

std::optional<std::string> LMKeywords::text(std::string_view name) const {
  auto value = kwargs_.find(name);
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  // Nothing is converted: the number 5 for "model_name" throws, here with "model_name must be a
  // string, not number".
  if (wrong_type_ == WrongTypeText::MUST_BE_TEXT)
    throw zintra_core::TypeError(std::string(class_name_) + ": " + std::string(name) + " must be a string, not " +
                                 value->type_name());
  throw zintra_core::TypeError(std::string(class_name_) + ".__init__() got a value of the wrong type for " +
                               zintra_core::pyfmt::repr(std::string(name)));
}

std::string LMKeywords::model_name() const {
  auto name = text("model_name");
  // An empty string counts as given and is returned.
  if (!name)
    throw zintra_core::TypeError(std::string(class_name_) +
                                 ".__init__() missing 1 required positional argument: 'model_name'");
  return std::move(*name);
}

std::optional<SecretStr> LMKeywords::secret(std::string_view name) const {
  // The handle is tried first; other values fall to text(), so a JSON number ends in its
  // TypeError.
  if (const auto* secret = kwargs_.handle<SecretStr>(name)) return *secret;
  if (auto value = text(name)) return SecretStr(std::move(*value));
  return std::nullopt;
}

std::optional<zintra_core::Json> LMKeywords::json(std::string_view name) const {
  auto value = kwargs_.find(name);
  if (!value || value->is_null()) return std::nullopt;
  return value;
}

std::optional<Kwargs> LMKeywords::mapping(std::string_view name) const {
  if (const auto* mapping = kwargs_.handle<Kwargs>(name)) return *mapping;
  // The shape isn't checked here: a list goes to from_json as it is.
  if (auto value = json(name)) return Kwargs::from_json(*value);
  return std::nullopt;
}

}  // namespace zintra_ridizirad::lm_invoker::detail
