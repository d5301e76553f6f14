#pragma once
// The error tree of a Stainless-generated SDK (OpenAI's, Anthropic's and most newer ones), as an
// error family table (provider/errors.hpp):
//
//   "<sdk>.<root>" <- APIError <- APIStatusError <- BadRequestError (400), AuthenticationError
//   (401), PermissionDeniedError (403), NotFoundError (404), ConflictError (409),
//   UnprocessableEntityError (422), RateLimitError (429), InternalServerError (500 and above);
//   APIError <- APIConnectionError <- APITimeoutError.
//
//   static const provider::ErrorFamily family(provider::stainless_table("openai", "OpenAIError"));
#include <string_view>
#include <vector>

#include "zintra_clients/provider/errors.hpp"

namespace zintra_clients::provider {

// `more_statuses` are the SDK's own further status classes (full names, each derived from the
// status error), matched before the row of 500 and above.
ErrorFamily::Table stainless_table(std::string_view sdk, std::string_view root,
                                   std::vector<ErrorFamily::StatusRow> more_statuses = {});

}  // namespace zintra_clients::provider
