#pragma once
// CohereEMInvoker: embeddings through Cohere's v2 embed call (our Cohere client layer). Texts, and
// images on the multimodal models (names ending in MULTIMODAL_MODEL_VERSION); a tuple needs a
// vector fuser. The input type goes with every request; a batch of texts and images goes as one
// request per kind, its vectors put back in input order.
//
//   auto invoker = CohereEMInvoker::create({.model_name = "embed-v4.0", .api_key = SecretStr("co-...")});
//   auto vectors = co_await invoker->invoke({"A text", image});
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/schema/cohere.hpp"

namespace zintra_clients::cohere {
class AsyncClientV2;
}

namespace zintra_ridizirad::em_invoker {

// A model whose name ends with one of these (case-sensitive) embeds images.
inline constexpr std::array<std::string_view, 2> MULTIMODAL_MODEL_VERSION = {"v3.0", "v4.0"};

class CohereEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Handed to the client; unset: the client's CO_API_KEY.
    std::optional<zintra_core::SecretStr> api_key;
    // A Cohere-compatible endpoint; unset: the client's default (CO_API_URL, else Cohere's).
    std::optional<std::string> base_url;
    // Further keywords of the client ("client_name", "base_url", "http_client"); copied. Its
    // "timeout" is replaced by the retry configuration's.
    zintra_core::Kwargs model_kwargs;
    // A member, or one of the members' values as text (checked at construction).
    std::variant<cohere_schema::CohereInputType, std::string> input_type = cohere_schema::CohereInputType::SEARCH_DOCUMENT;
    EMInvokerOptions common;
  };

  static const EMInvokerClassInfo& info();
  const EMInvokerClassInfo& class_info() const override { return info(); }

  CohereEMInvoker(Passkey key, Options options);
  ~CohereEMInvoker() override;
  static std::shared_ptr<CohereEMInvoker> create(Options options);
  static std::shared_ptr<CohereEMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

  // The input type sent with every request, as its wire value.
  const std::string& input_type() const noexcept { return input_type_; }

 protected:
  void initialize_provider() override;
  // The one client of the invoker, built at construction.
  const zintra_clients::cohere::AsyncClientV2& client() const noexcept { return *client_; }
  zintra_core::Kwargs format_hyperparameters(zintra_core::Kwargs hyperparameters, bool is_list_input) const override;
  zintra_core::Json parse_attachment(const schema::Attachment& content) const override;
  zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch,
                                                   zintra_core::Kwargs hyperparameters) override;

 private:
  std::string input_type_;
  // What the client is built from once the base has its retry configuration.
  std::optional<zintra_core::SecretStr> api_key_;
  std::optional<std::string> base_url_;
  zintra_core::Kwargs model_kwargs_;
  std::unique_ptr<zintra_clients::cohere::AsyncClientV2> client_;
  bool is_multimodal_ = false;
};

}  // namespace zintra_ridizirad::em_invoker
