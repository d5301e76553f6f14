// Private to the Google layer: the service's spelling of the SDK's keys.
#pragma once

#include <string>
#include <string_view>

namespace zintra_clients::google::detail {

// The camelCase of a snake_case key ("response_mime_type" → "responseMimeType"); a leading
// underscore stays.
std::string camel_key(std::string_view name);

}  // namespace zintra_clients::google::detail
