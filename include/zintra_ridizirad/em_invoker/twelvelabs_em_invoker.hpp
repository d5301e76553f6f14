#pragma once
// TwelveLabsEMInvoker: embeddings through TwelveLabs (our TwelveLabs client layer). Every item is
// its own request, all in flight together: a text, an image or an audio item through the embed
// call; on a model that takes mixed input ("marengo3.0") a tuple of texts and images as one
// multi-input request; a video as an embedding task.
//
//   auto invoker = TwelveLabsEMInvoker::create({.model_name = "marengo3.0", .api_key = SecretStr("tlk_...")});
//   auto vector = co_await invoker->invoke(std::vector<EMContentItem>{"A caption", image});
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/types/kwargs.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/schema/twelvelabs.hpp"
#include "zintra_ridizirad/model/em.hpp"

namespace zintra_clients::twelvelabs {
class TwelveLabs;
}

namespace zintra_ridizirad::em_invoker {

// The models that embed a tuple of texts and images as one input (exact, case-sensitive names).
inline constexpr std::array<std::string_view, 1> MIX_MODALITY_MODELS = {model::em::TwelveLabsEM::MARENGO_3_0};

// The hyperparameter keys of the video path; the other requests never send them.
inline constexpr std::array<std::string_view, 4> VIDEO_EMBEDDING_PARAMS = {
    twelvelabs_schema::VideoEmbeddingParams::VIDEO_EMBED_CREATE_PARAMS,
    twelvelabs_schema::VideoEmbeddingParams::VIDEO_EMBED_RETRIEVE_PARAMS,
    twelvelabs_schema::VideoEmbeddingParams::VIDEO_EMBEDDING_OPTIONS,
    twelvelabs_schema::VideoEmbeddingParams::WAIT_FOR_DONE_PARAMS,
};

class TwelveLabsEMInvoker : public BaseEMInvoker {
 public:
  struct Options {
    std::string model_name;
    // Unset or empty: TWELVELABS_API_KEY.
    std::optional<zintra_core::SecretStr> api_key;
    // Further keywords of the client ("base_url", "http_client"); copied. Its "timeout" is
    // replaced by the retry configuration's timeout.
    zintra_core::Kwargs model_kwargs;
    EMInvokerOptions common;
  };

  static const EMInvokerClassInfo& info();
  const EMInvokerClassInfo& class_info() const override { return info(); }

  TwelveLabsEMInvoker(Passkey key, Options options);
  ~TwelveLabsEMInvoker() override;
  static std::shared_ptr<TwelveLabsEMInvoker> create(Options options);
  static std::shared_ptr<TwelveLabsEMInvoker> from_kwargs(const zintra_core::Kwargs& kwargs);

  // The client's keyword arguments as the invoker built them (the caller's `model_kwargs` with the
  // retry configuration's timeout).
  const zintra_core::Kwargs& client_kwargs() const noexcept { return client_kwargs_; }

 protected:
  void initialize_provider() override;
  zintra_clients::twelvelabs::TwelveLabs& client() const noexcept { return *client_; }
  // content_metadata: {"input_key", "value", "output_key"}; an attachment's bytes as Json::binary.
  zintra_core::Json parse_text(const std::string& content) const override;
  zintra_core::Json parse_attachment(const schema::Attachment& content) const override;
  zintra_core::Json parse_url_attachment(const schema::URLAttachment& content) const override;
  zintra_core::Task<std::vector<Vector>> do_invoke(EMBatch batch,
                                                   zintra_core::Kwargs hyperparameters) override;

  // How many items' requests are in flight at once: the client's connection limit.
  virtual std::size_t max_concurrent_requests() const;
  // One item: a tuple on a mixed-input model, a video, or one embed call.
  zintra_core::Task<Vector> invoke_single_content(EMContent content, zintra_core::Kwargs hyperparameters,
                                                  std::size_t index);
  // A tuple of texts and images as one multi-input request.
  zintra_core::Task<Vector> embed_mix_modality(std::vector<EMContentItem> content,
                                               zintra_core::Kwargs hyperparameters, std::size_t index);
  // The multi-input request of a tuple: {"input_text"?, "media_sources": [...]}.
  zintra_core::Json parse_multimodal_input(const std::vector<EMContentItem>& content) const;
  // ---- The video path ----
  // A video item (`index`: its place in the batch, for vector errors): an embedding task created
  // with `embed_param` ("video_file", a client File handle, or "video_url") and the
  // "video_embed_create_params" group, awaited, retrieved and read. Requires a vector fuser. Once
  // the task exists the attempt is not repeated, so one invoke never creates two tasks.
  virtual zintra_core::Task<Vector> embed_video(zintra_core::Kwargs embed_param, zintra_core::Kwargs hyperparameters,
                                                std::size_t index);
  // Waits for the task (the "wait_for_done_params" group; a progress line per status read), then
  // retrieves it (the "video_embed_retrieve_params" group); a task not "ready" is an error.
  zintra_core::Task<zintra_core::Json> retrieve_video_embedding(std::string task_id,
                                                                zintra_core::Kwargs hyperparameters);
  // The vector of a retrieved task: its whole-video segments' vectors, one as it is, several fused.
  zintra_core::Task<Vector> parse_video_embedding(zintra_core::Json embeddings, std::size_t index);

 private:
  zintra_core::SecretStr api_key_;
  zintra_core::Kwargs model_kwargs_;
  zintra_core::Kwargs client_kwargs_;
  std::unique_ptr<zintra_clients::twelvelabs::TwelveLabs> client_;
};

}  // namespace zintra_ridizirad::em_invoker
