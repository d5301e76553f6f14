#pragma once
// GoogleEMInvoker: embeddings through Google's embed-content call, on the Gemini API (an API key)
// or on Vertex AI (service-account credentials). Texts and attachments of every kind; a tuple of
// mixed contents is embedded natively as one content by the "gemini-embedding-2" models, and needs
// a vector fuser with the others. One request per call for the whole batch.
//
//   auto invoker = GoogleEMInvoker::create({.model_name = "gemini-embedding-001", .api_key = SecretStr("AIza...")});
//   Vector v = co_await invoker->invoke("hello");
//
// The Google client is built at the first call and kept for the invoker's life: it holds the
// Vertex AI access token, which a client per call would exchange again every time.
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"

namespace zintra_clients::google {
class Client;
}

namespace zintra_ridizirad::em_invoker {

// The model-name prefix of the models that embed a tuple of mixed contents natively.
inline constexpr const char* GOOGLE_MULTIMODAL_EMBEDDING_MODEL = "gemini-embedding-2";

class GoogleEMInvoker final : public BaseEMInvoker {
 public:
  struct Options {
    std::string model_name;
    // The Gemini API's key. Without any credentials the client library reads GOOGLE_API_KEY.
    std::optional<zintra_core::SecretStr> api_key;
    // Vertex AI: a service-account key file, or its contents. At most one of the three.
    std::optional<std::string> credentials_path;
    std::optional<zintra_core::Json> credentials_info;
    // Vertex AI only; unset: the credentials' project.
    std::optional<std::string> project_id;
    std::string location = "us-central1";
    // Further client keywords; copied.
    zintra_core::Kwargs model_kwargs;
    EMInvokerOptions common;
  };

  static const EMInvokerClassInfo& info();
  const EMInvokerClassInfo& class_info() const override { return info(); }

  GoogleEMInvoker(Passkey key, Options options);
  ~GoogleEMInvoker() override;
  static std::shared_ptr<GoogleEMInvoker> create(Options options);
  // model_name (required), api_key, credentials_path, credentials_info, project_id, location,
  // model_kwargs and the common keywords; any other raises TypeError
  // "GoogleEMInvoker.__init__() got an unexpected keyword argument 'x'".
  static std::shared_ptr<GoogleEMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

  // The client keywords: the model_kwargs, "http_options" {"timeout": the retry timeout in
  // milliseconds, null without one}, then the authentication entries ("credentials" a handle).
  const zintra_core::Kwargs& client_params() const noexcept { return client_params_; }

  // "gcp.vertex_ai" when the client parameters select Vertex AI, else "gcp.gen_ai".
  std::string get_otel_provider_name() const override;

 protected:
  void initialize_provider() override;
  // One JSON element per item: a text, an inline part, or a tuple's list of them.
  EMBatch format_content(std::vector<EMContent> content) const override;
  zintra_core::Json parse_text(const std::string& content) const override;
  // {"inlineData": {"mimeType": <the attachment's>, "data": <its bytes>}}: the bytes as
  // Json::binary, which the layer writes into the request as base64.
  zintra_core::Json parse_attachment(const schema::Attachment& content) const override;
  zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch,
                                                   zintra_core::Kwargs hyperparameters) override;

 private:
  struct ClientSlot;
  zintra_core::Task<std::shared_ptr<zintra_clients::google::Client>> client();

  Options options_;
  zintra_core::Kwargs client_params_;
  std::shared_ptr<ClientSlot> client_slot_;
};

}  // namespace zintra_ridizirad::em_invoker
