#pragma once
// OpenAIEMInvoker: embeddings through the OpenAI embeddings call, against OpenAI itself or any
// endpoint compatible with its Embeddings API (`base_url`). Text only; a tuple needs a vector
// fuser. One request per call for the whole batch; the client follows the client configuration
// (a fresh client per call by default, or one kept until release_resources()).
//
//   auto invoker = OpenAIEMInvoker::create({.model_name = "text-embedding-3-small"});
//   Vector v = co_await invoker->invoke("hello");
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/em_invoker/persistent_client_em_invoker.hpp"

namespace zintra_ridizirad::em_invoker {

class OpenAIEMInvoker : public PersistentClientEMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Unset: the client library reads OPENAI_API_KEY.
    std::optional<zintra_core::SecretStr> api_key;
    std::string base_url = "https://api.openai.com/v1";
    // Further client constructor keywords (a "http_client" handle included); copied.
    zintra_core::Kwargs model_kwargs;
    EMInvokerOptions common;
  };

  static const EMInvokerClassInfo& info();
  const EMInvokerClassInfo& class_info() const override { return info(); }

  OpenAIEMInvoker(Passkey key, Options options);
  static std::shared_ptr<OpenAIEMInvoker> create(Options options);
  // model_name (required), api_key, base_url, model_kwargs and the common keywords; any other
  // raises TypeError "OpenAIEMInvoker.__init__() got an unexpected keyword argument 'x'".
  static std::shared_ptr<OpenAIEMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

 protected:
  // The connection a client is built from.
  struct Connection {
    std::optional<zintra_core::SecretStr> api_key;
    std::string base_url;
    zintra_core::Kwargs model_kwargs;
  };

  // The shared initialiser: the state every OpenAI-compatible EM invoker sets up, which the Azure
  // invoker uses in place of OpenAI's own steps.
  OpenAIEMInvoker(Passkey key, schema::ModelId model_id, Connection connection, EMInvokerOptions common);

  void initialize_provider() override;
  // The client keyword arguments: every model_kwargs entry, then api_key, base_url, timeout (the
  // retry timeout in seconds, null without one) and max_retries 0, later entries winning.
  virtual zintra_core::Json make_client_kwargs() const;
  std::shared_ptr<client_management::ManagedClient> create_client() override;
  zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch,
                                                   zintra_core::Kwargs hyperparameters) override;

  const Connection& connection() const noexcept { return connection_; }

 private:
  Connection connection_;
};

}  // namespace zintra_ridizirad::em_invoker
