#pragma once
// VoyageEMInvoker: embeddings through Voyage AI (our Voyage client layer). The model name's prefix
// chooses the call once, at construction: "voyage-multimodal" models embed texts, images and
// videos, a tuple of them as one input; "voyage-context" models embed each text as a document of
// one chunk; any other model embeds texts. The whole batch goes out in one request.
//
//   auto invoker = VoyageEMInvoker::create({.model_name = "voyage-multimodal-3.5", .api_key = SecretStr("pa-...")});
//   auto vector = co_await invoker->invoke(std::vector<EMContentItem>{"A caption", image});
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/schema/voyage.hpp"

namespace zintra_clients::voyage {
class AsyncClient;
}

namespace zintra_ridizirad::em_invoker {

// The client operation that serves each embedding mode.
inline constexpr std::array<std::pair<voyage_schema::EmbedMode, std::string_view>, 3> EMBED_METHOD_MAP = {{
    {voyage_schema::EmbedMode::STANDARD, "embed"},
    {voyage_schema::EmbedMode::MULTIMODAL, "multimodal_embed"},
    {voyage_schema::EmbedMode::CONTEXT, "contextualized_embed"},
}};

class VoyageEMInvoker : public BaseEMInvoker {
 public:
  using InputTypeArg = std::variant<voyage_schema::VoyageInputType, std::string>;
  struct Options {
    std::string model_name;
    // Unset or empty: VOYAGE_API_KEY.
    std::optional<zintra_core::SecretStr> api_key;
    // Further keywords of the client ("base_url", "http_client"); copied. Its "timeout" and
    // "max_retries" are replaced by the retry configuration's timeout and 0.
    zintra_core::Kwargs model_kwargs;
    // A member or its value (checked at construction); unset: null goes with every request.
    std::optional<InputTypeArg> input_type = voyage_schema::VoyageInputType::QUERY;
    EMInvokerOptions common;
  };

  static const EMInvokerClassInfo& info();
  const EMInvokerClassInfo& class_info() const override { return info(); }

  VoyageEMInvoker(Passkey key, Options options);
  ~VoyageEMInvoker() override;
  static std::shared_ptr<VoyageEMInvoker> create(Options options);
  static std::shared_ptr<VoyageEMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

  // The input type as the caller gave it (unset: none).
  const std::optional<InputTypeArg>& input_type() const noexcept { return input_type_; }
  voyage_schema::EmbedMode embed_mode() const noexcept { return embed_mode_; }

 protected:
  void initialize_provider() override;
  const zintra_clients::voyage::AsyncClient& client() const noexcept { return *client_; }
  EMBatch format_content(std::vector<EMContent> content) const override;
  zintra_core::Json parse_url_attachment(const schema::URLAttachment& content) const override;
  zintra_core::Json parse_attachment(const schema::Attachment& content) const override;
  zintra_core::Json parse_text(const std::string& content) const override;
  zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch,
                                                   zintra_core::Kwargs hyperparameters) override;

 private:
  // The refusal of an attachment outside multimodal mode.
  [[noreturn]] void refuse_attachment() const;

  zintra_core::SecretStr api_key_;
  zintra_core::Kwargs model_kwargs_;
  std::optional<InputTypeArg> input_type_;
  std::unique_ptr<zintra_clients::voyage::AsyncClient> client_;
  voyage_schema::EmbedMode embed_mode_ = voyage_schema::EmbedMode::STANDARD;
};

}  // namespace zintra_ridizirad::em_invoker
