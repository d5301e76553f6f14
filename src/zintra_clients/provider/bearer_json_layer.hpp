// Private to the client layers.
#pragma once

#include "zintra_clients/provider/client.hpp"

namespace zintra_clients::provider {

// A layer whose credential is the key as a bearer token, asking for JSON: "Authorization:
// Bearer <key>", "Accept: application/json", the endpoint's headers, then the client's default
// headers (Cohere's and Voyage's SDKs).
class BearerJsonLayer : public Layer {
 public:
  using Layer::Layer;
  void write_headers(transport::Headers& headers, const ApiRequest& api, const CallOptions& call,
                     const ClientOptions& options, CallState& state) const override;
};

}  // namespace zintra_clients::provider
