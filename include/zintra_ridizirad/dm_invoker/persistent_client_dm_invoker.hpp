#pragma once
// The DM invoker base paired with the client lifecycle: a provider that keeps a provider client
// derives from PersistentClientDMInvoker and writes create_client() (setting the client's
// connection parameters with set_client_kwargs() in its constructor).
//
//   class MyDMInvoker final : public PersistentClientDMInvoker {
//    public:
//     MyDMInvoker(Passkey key, Options options)
//         : PersistentClientDMInvoker(key, schema::ModelId{...}, std::move(options.common)) {
//       set_client_kwargs({{"timeout", ...}});
//     }
//    protected:
//     std::shared_ptr<client_management::ManagedClient> create_client() override;
//   };
//
// The client configuration, the model id and the release come from the invoker; the client is
// registered as the last construction step. client_kwargs() is the client's identity for a
// ClientManager: a caller's HTTP client never goes into it (a provider adds it to a copy when it
// builds a client).
#include <memory>
#include <utility>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/client_management/persistent_client_mixin.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker.hpp"

namespace zintra_ridizirad::dm_invoker {

class PersistentClientDMInvoker : public BaseDMInvoker, public client_management::PersistentClientMixin {
 public:
  // Both bases release; the invoker's release is the one that also reaches the client.
  using BaseDMInvoker::release_resources;

  // The invoker's validated configuration (also what the client lifecycle reads).
  schema::ClientConfigPtr client_config() const override { return BaseDMInvoker::client_config(); }

 protected:
  PersistentClientDMInvoker(Passkey key, schema::ModelId model_id, DMInvokerOptions options)
      : BaseDMInvoker(key, std::move(model_id), std::move(options)) {}

  // Registers the client (in PERSISTENT mode the first client is built here, and a failure fails
  // the construction). A provider with steps of its own overrides this, runs them, then calls
  // PersistentClientDMInvoker::initialize_provider().
  void initialize_provider() override { register_client(); }
  client_management::PersistentClientMixin* persistent_client() noexcept override { return this; }

  const zintra_core::Json& client_kwargs() const override { return client_kwargs_; }
  const schema::ModelId& client_model_id() const override { return parsed_model_id(); }
  // The connection parameters the client is built from; set before the client is registered.
  void set_client_kwargs(zintra_core::Json kwargs) { client_kwargs_ = std::move(kwargs); }

 private:
  zintra_core::Json client_kwargs_ = zintra_core::Json::object();
};

}  // namespace zintra_ridizirad::dm_invoker
