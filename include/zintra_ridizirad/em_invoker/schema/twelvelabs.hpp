#pragma once
// Defines the schemas for the TwelveLabsEMInvoker: argument and attribute names of the TwelveLabs
// client and keys of the invoker's own records. Plain classes of strings, usable wherever their
// text is. The namespace is `em_invoker::twelvelabs_schema`: an `em_invoker::schema` would hide
// the data model's `schema` inside `em_invoker`.

namespace zintra_ridizirad::em_invoker::twelvelabs_schema {

// Defines valid keys in TwelveLabs.
struct Key {
  static constexpr const char* INPUT_KEY = "input_key";
  static constexpr const char* INPUT_TYPE = "input_type";
  static constexpr const char* MAX_RETRIES = "max_retries";
  static constexpr const char* MULTI_INPUT = "multi_input";
  static constexpr const char* MODEL_NAME = "model_name";
  static constexpr const char* OUTPUT_KEY = "output_key";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* VALUE = "value";
  static constexpr const char* SEGMENTS = "segments";
};

// Defines valid input types in TwelveLabs.
struct InputType {
  static constexpr const char* FILE_SUFFIX = "_file";
  static constexpr const char* MULTI_INPUT = "multi_input";
  static constexpr const char* TEXT = "text";
  static constexpr const char* VIDEO_URL = "video_url";
  static constexpr const char* URL_SUFFIX = "_url";
};

// Defines valid output types in TwelveLabs.
struct OutputType {
  static constexpr const char* EMBEDDING_SUFFIX = "_embedding";
  static constexpr const char* TEXT_EMBEDDING = "text_embedding";
};

// Defines the statuses of a TwelveLabs video embedding task.
struct TaskStatus {
  static constexpr const char* READY = "ready";
  static constexpr const char* FAILED = "failed";
};

// Defines the kinds of video content that TwelveLabs can embed.
struct VideoEmbeddingOption {
  static constexpr const char* AUDIO = "audio";
  static constexpr const char* TRANSCRIPTION = "transcription";
  static constexpr const char* VISUAL = "visual";
};

// Defines the scopes of a TwelveLabs video embedding: the whole video or its clips.
struct VideoEmbeddingScope {
  static constexpr const char* CLIP = "clip";
  static constexpr const char* VIDEO = "video";
};

// Defines the hyperparameter keys of the video embedding path.
struct VideoEmbeddingParams {
  static constexpr const char* VIDEO_EMBED_CREATE_PARAMS = "video_embed_create_params";
  static constexpr const char* VIDEO_EMBED_RETRIEVE_PARAMS = "video_embed_retrieve_params";
  static constexpr const char* VIDEO_EMBEDDING_OPTIONS = "video_embedding_options";
  static constexpr const char* WAIT_FOR_DONE_PARAMS = "wait_for_done_params";
};

}  // namespace zintra_ridizirad::em_invoker::twelvelabs_schema
