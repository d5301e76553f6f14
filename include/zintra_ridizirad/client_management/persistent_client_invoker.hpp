#pragma once
// An invoker base (LM, EM or DM) paired with the client lifecycle: a provider that keeps a
// provider client derives from the kind's alias (PersistentClientLMInvoker, ...EMInvoker,
// ...DMInvoker) and writes create_client(), setting the client's connection parameters with
// set_client_kwargs() in its constructor:
//
//   class MyLMInvoker final : public PersistentClientLMInvoker {
//    public:
//     MyLMInvoker(Passkey key, Options options)
//         : PersistentClientLMInvoker(key, std::move(options.model_id), std::move(options.common)) {
//       set_client_kwargs({{"api_key", ...}, {"base_url", ...}});
//     }
//    protected:
//     std::shared_ptr<client_management::ManagedClient> create_client() override;
//   };
//
// The client configuration, the model id and the release come from the invoker; the client is
// registered as the last construction step, after the invoker's own. client_kwargs() is the
// client's identity for a ClientManager: a caller's HTTP client never goes into it (a provider
// adds it to a copy when it builds a client).
#include <utility>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/client_management/persistent_client_mixin.hpp"

namespace zintra_ridizirad::client_management {

template <class InvokerBase>
class PersistentClientInvoker : public InvokerBase, public PersistentClientMixin {
 public:
  // Both bases release; the invoker's release is the one that also reaches the client.
  using InvokerBase::release_resources;
  // Defined for the three kinds in persistent_client_invoker.cpp: the implicit one, virtual, was
  // compiled (with the destruction of the JSON below) in every unit that declares a provider.
  ~PersistentClientInvoker() override;

  // The invoker's validated configuration (also what the client lifecycle reads).
  schema::ClientConfigPtr client_config() const override { return InvokerBase::client_config(); }

 protected:
  // The invoker base's own constructor: (Passkey, ModelId, the kind's options).
  template <class... Args>
  explicit PersistentClientInvoker(Args&&... args) : InvokerBase(std::forward<Args>(args)...) {}

  // Registers the client (in PERSISTENT mode the first client is built here, and a failure fails
  // the construction). A provider with steps of its own overrides this, runs them, then calls the
  // base's initialize_provider().
  void initialize_provider() override { register_client(); }
  PersistentClientMixin* persistent_client() noexcept override { return this; }

  const zintra_core::Json& client_kwargs() const override { return client_kwargs_; }
  const schema::ModelId& client_model_id() const override { return this->parsed_model_id(); }
  // The connection parameters the client is built from; set before the client is registered.
  void set_client_kwargs(zintra_core::Json kwargs) { client_kwargs_ = std::move(kwargs); }

 private:
  zintra_core::ObjectJson client_kwargs_;
};

}  // namespace zintra_ridizirad::client_management
