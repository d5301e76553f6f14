/*
 * Wraps a provider name or a list of names under "order"; any other JSON value is returned as it
 * came.
 */
#include "zintra_ridizirad/utils/openrouter.hpp"

namespace zintra_ridizirad::utils {

zintra_core::Json build_openrouter_provider_config(const zintra_core::Json& provider) {
  if (provider.is_string()) return zintra_core::Json{{"order", zintra_core::Json::array({provider})}};
  if (provider.is_array()) return zintra_core::Json{{"order", provider}};
  return provider;
}

}  // namespace zintra_ridizirad::utils
