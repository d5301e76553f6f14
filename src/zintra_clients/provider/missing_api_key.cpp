// Telling a provider layer's missing-key error from its other failures.
#include "zintra_clients/errors/missing_api_key.hpp"

#include "zintra_clients/portkey/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::errors::missing_api_key {
namespace {

struct Known {
  std::string_view class_name;  // an ExternalError's qualified name, or a core error's class
  std::string_view text;        // what the error's message holds
};

// Three rows share "ValueError", so the class name alone settles nothing; the text tells those
// providers apart.
constexpr Known kKnown[] = {
    {"openai.OpenAIError", kOpenAI},
    {"TypeError", kAnthropic},
    {"ValueError", kGoogle},
    {"ValueError", kXai},
    {"cohere.core.api_error.ApiError", kCohere},
    {"twelvelabs.APIError", kTwelveLabs},
    {"voyageai.error.AuthenticationError", kVoyage},
    {"ValueError", kPortkey},
};

// Fails the build if the table's text and the portkey client's own message drift apart, which
// would otherwise silently end the match at run time.
static_assert(kPortkey == std::string_view(portkey::kMissingApiKeyErrorMessage));

}  // namespace

std::optional<std::string> missing_api_key_text(const std::exception_ptr& error) {
  // Rethrowing a null exception_ptr is undefined behaviour, so an absent error leaves here.
  if (!error) return std::nullopt;
  std::string class_name;
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const zintra_core::ExternalError& e) {
    class_name = e.qualified_name();
    message = e.message();
  } catch (const zintra_core::Exception& e) {
    class_name = e.class_name();
    message = e.message();
  } catch (...) {
    return std::nullopt;
  }
  // The class must match exactly, base classes not considered, while the text may sit anywhere in
  // the message; the row's text is returned, without whatever surrounds it.
  for (const Known& known : kKnown)
    if (class_name == known.class_name && message.find(known.text) != std::string::npos) return std::string(known.text);
  return std::nullopt;
}

}  // namespace zintra_clients::errors::missing_api_key
