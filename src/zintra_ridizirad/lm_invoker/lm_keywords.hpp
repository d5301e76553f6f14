#pragma once
// The keyword form of an LM provider's constructor, with the LM family's texts (the EM and DM
// families have theirs in utils/invoker_kit.hpp), private to the library:
//
//   const detail::LMKeywords read(kwargs, "XAILMInvoker", {"model_name", "api_key", "model_kwargs"});
//   options.model_name = read.model_name();
//   options.api_key = read.secret("api_key");
//   if (auto model_kwargs = read.mapping("model_kwargs")) options.model_kwargs = std::move(*model_kwargs);
//   options.common = read.common();
//
// An absent keyword and a JSON null are "not given".
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/lm_invoker/lm_invoker.hpp"

namespace zintra_ridizirad::lm_invoker::detail {

// How a value of the wrong type is refused.
enum class WrongTypeText {
  ARGUMENT,     // "<Class>.__init__() got a value of the wrong type for 'x'"
  MUST_BE_TEXT  // "<Class>: x must be a string, not <JSON type>"
};

class LMKeywords {
 public:
  // Refuses a keyword outside `own` and the family's common ones less `lacking`, with
  // "<Class>.__init__() got an unexpected keyword argument 'x'". `class_name` must outlive the
  // reader (a literal, as a rule).
  LMKeywords(const zintra_core::Kwargs& kwargs, std::string_view class_name, std::vector<std::string_view> own,
             std::initializer_list<std::string_view> lacking = {},
             WrongTypeText wrong_type = WrongTypeText::ARGUMENT);

  const zintra_core::Kwargs& kwargs() const noexcept { return kwargs_; }

  std::optional<std::string> text(std::string_view name) const;
  // The required "model_name": not given is "<Class>.__init__() missing 1 required positional
  // argument: 'model_name'".
  std::string model_name() const;
  // A SecretStr handle, or a text wrapped as one.
  std::optional<zintra_core::SecretStr> secret(std::string_view name) const;
  // Any JSON value but null, as it is.
  std::optional<zintra_core::Json> json(std::string_view name) const;
  // A Kwargs handle (copied), or a JSON value read into one.
  std::optional<zintra_core::Kwargs> mapping(std::string_view name) const;
  // The family's common options, read from the same keywords.
  LMInvokerOptions common() const { return LMInvokerOptions::from_kwargs(kwargs_, class_name_); }

 private:
  const zintra_core::Kwargs& kwargs_;
  std::string_view class_name_;
  WrongTypeText wrong_type_;
};

// The common options of a class that takes no reasoning setting: its reasoning stays off.
inline LMInvokerOptions without_thinking(LMInvokerOptions common) {
  common.thinking = false;
  return common;
}

}  // namespace zintra_ridizirad::lm_invoker::detail
