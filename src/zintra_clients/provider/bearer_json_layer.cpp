/*
 * Writes a request's first headers during ClientCore::prepare; the content type and the call's
 * extra_headers are set later and can replace them.
 */
#include "bearer_json_layer.hpp"
#include "zintra_clients/transport/http.hpp"

namespace zintra_clients::provider {

void BearerJsonLayer::write_headers(transport::Headers& h, const ApiRequest& api, const CallOptions&,
                                    const ClientOptions& options, CallState&) const {
  h.set("Authorization", "Bearer " + options.api_key->get_secret_value());
  h.set("Accept", "application/json");
  for (const auto& [name, value] : api.headers) h.set(name, value);
  // Set last, so a client default wins over an endpoint header or even Authorization.
  for (const auto& [name, value] : options.default_headers) h.set(name, value);
}

}  // namespace zintra_clients::provider
