#pragma once
// What the decision providers that answer over HTTP share beyond the construction kit
// (utils/invoker_kit.hpp): the keywords they all take, and the type of an answer in their reply.
#include <string>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/text/known_secrets.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::dm_invoker::provider_kit {

// Reads model_name (required; null counts as absent), api_key and model_kwargs (an object) into
// `options`, then the common options.
template <class Options>
void read_model_and_key(const DMInitKeywords& read, Options& options) {
  options.model_name = read.required_text("model_name", utils::NullIs::MISSING);
  options.api_key = read.secret("api_key");
  if (auto model_kwargs = read.object("model_kwargs")) options.model_kwargs = std::move(*model_kwargs);
  options.common = read.common();
}

// The question type an answer of a reply names under "type". RidiziradTypeError "The decisions
// answer is not an object. Retry the request." for anything but an object; RidiziradValueError
// "The decisions answer has an unknown type. Retry the request." (the enumeration's ValueError
// as wrapped error and cause) for a missing, non-text or unknown type.
inline schema::DMQuestionType answer_type(const zintra_core::Json& answer) {
  if (!answer.is_object()) throw exceptions::RidiziradTypeError("The decisions answer is not an object. Retry the request.");
  try {
    auto it = answer.find("type");
    if (it == answer.end() || !it->is_string())
      throw zintra_core::ValueError((it == answer.end() ? std::string("None") : zintra_core::text::quoted_outside_repr(*it)) +
                                    " is not a valid DMQuestionType");
    return zintra_core::enums::from_value<schema::DMQuestionType>(it->get_ref<const std::string&>());
  } catch (const zintra_core::ValueError&) {
    exceptions::RidiziradValueError error("The decisions answer has an unknown type. Retry the request.",
                                          exceptions::ErrorOptions{.error = std::current_exception()});
    error.set_cause(std::current_exception());
    throw error;
  }
}

}  // namespace zintra_ridizirad::dm_invoker::provider_kit
