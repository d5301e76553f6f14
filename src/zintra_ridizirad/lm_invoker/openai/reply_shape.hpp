#pragma once
// The shape a Responses API reply must have before it is read: an object whose "output", when
// present, is a list. Anything else raises "openai.APIResponseValidationError" naming the field,
// never the body: read on, it would be an empty success. Used by both roads (the standard reply
// and a stream's terminal response; every streamed event must be an object).
#include "zintra_clients/openai/errors.hpp"
#include "zintra_clients/provider/invalid_response.hpp"
#include <string_view>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::lm_invoker::openai_reply {

inline void check_object(const zintra_core::Json& value) {
  if (!value.is_object())
    throw zintra_clients::provider::invalid_response(zintra_clients::openai::error_family(),
                                                     zintra_clients::provider::kOpenAIInvalidResponse, "", "an object",
                                                     value);
}

inline void check_response_shape(const zintra_core::Json& response) {
  check_object(response);
  auto it = response.find("output");
  if (it != response.end() && !it->is_null() && !it->is_array())
    throw zintra_clients::provider::invalid_response(zintra_clients::openai::error_family(),
                                                     zintra_clients::provider::kOpenAIInvalidResponse, "output", "a list",
                                                     *it);
}

// The members of a Responses object the invoker reads ("status", "error", "output", "usage",
// "incomplete_details"), each read whole, in an object of their own; the other members are only
// checked as JSON and dropped. Text the scan is not sure of (not an object, a key it does not
// decode, deep nesting, a lone surrogate, malformed text) is read whole by `json_loads_bytes`, which
// reads it or raises its error, as the whole body would have been read.
zintra_core::Json read_response_fields(std::string_view body);

}  // namespace zintra_ridizirad::lm_invoker::openai_reply
