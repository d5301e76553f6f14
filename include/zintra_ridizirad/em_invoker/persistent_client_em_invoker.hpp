#pragma once
// The EM invoker base paired with the client lifecycle: a provider that keeps a provider client
// derives from PersistentClientEMInvoker and writes create_client() (and, when its client needs
// connection parameters, sets them with set_client_kwargs() in its constructor).
//
//   class MyEMInvoker final : public PersistentClientEMInvoker {
//    public:
//     MyEMInvoker(Passkey key, Options options)
//         : PersistentClientEMInvoker(key, std::move(model_id), std::move(options.common)) {
//       set_client_kwargs({{"api_key", ...}, {"base_url", ...}});
//     }
//    protected:
//     std::shared_ptr<client_management::ManagedClient> create_client() override;
//   };
//
// The client configuration, the model id and the release of the client come from the invoker;
// the client is registered as the last construction step, after the invoker's own.
#include <memory>
#include <utility>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/client_management/persistent_client_mixin.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"

namespace zintra_ridizirad::em_invoker {

class PersistentClientEMInvoker : public BaseEMInvoker, public client_management::PersistentClientMixin {
 public:
  // Both bases release; the invoker's release is the one that also reaches the client.
  using BaseEMInvoker::release_resources;

  // The invoker's validated configuration (also what the client lifecycle reads).
  schema::ClientConfigPtr client_config() const override { return BaseEMInvoker::client_config(); }

 protected:
  PersistentClientEMInvoker(Passkey key, schema::ModelId model_id, EMInvokerOptions options)
      : BaseEMInvoker(key, std::move(model_id), std::move(options)) {}

  // Registers the client (in PERSISTENT mode the first client is built here, and a failure fails
  // the construction). A provider with steps of its own overrides this, runs them, then calls
  // PersistentClientEMInvoker::initialize_provider().
  void initialize_provider() override { register_client(); }
  client_management::PersistentClientMixin* persistent_client() noexcept override { return this; }

  const zintra_core::Json& client_kwargs() const override { return client_kwargs_; }
  const schema::ModelId& client_model_id() const override { return parsed_model_id(); }
  // The connection parameters the client is built from; set before the client is registered.
  void set_client_kwargs(zintra_core::Json kwargs) { client_kwargs_ = std::move(kwargs); }

 private:
  zintra_core::Json client_kwargs_ = zintra_core::Json::object();
};

}  // namespace zintra_ridizirad::em_invoker
