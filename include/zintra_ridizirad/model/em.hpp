#pragma once
// Named constants for the embedding model names of the supported providers. A constant's value is
// the provider's own model string, never a model id with a provider prefix; deprecated constants
// still read as their model string and warn once (see deprecated.hpp).
#include <chrono>
#include <string>
#include <string_view>

#include "zintra_ridizirad/model/deprecated.hpp"

namespace zintra_ridizirad::model::em {

// Model names of Cohere (embedding models), e.g.
//   CohereEMInvoker invoker(CohereEM::EMBED_V4_0); invoker.invoke("Hello, world!");
struct CohereEM {
  static constexpr std::string_view MODULE = "zintra_ridizirad.model.em.cohere_em";
  static constexpr std::string_view EMBED_V4_0 = "embed-v4.0";
  static constexpr std::string_view EMBED_ENGLISH_V3_0 = "embed-english-v3.0";
  static constexpr std::string_view EMBED_ENGLISH_LIGHT_V3_0 = "embed-english-light-v3.0";
  static constexpr std::string_view EMBED_MULTILINGUAL_V3_0 = "embed-multilingual-v3.0";
  static constexpr std::string_view EMBED_MULTILINGUAL_LIGHT_V3_0 = "embed-multilingual-light-v3.0";
};

// Model names of Google (embedding models), e.g.
//   GoogleEMInvoker invoker(GoogleEM::GEMINI_EMBEDDING_001); invoker.invoke("Hello, world!");
struct GoogleEM {
  static constexpr std::string_view MODULE = "zintra_ridizirad.model.em.google_em";
  static constexpr std::string_view GEMINI_EMBEDDING_001 = "gemini-embedding-001";
  ZINTRA_DEPRECATED_MODEL(GoogleEM, GEMINI_EMBEDDING_2, Deprecated::superseded("gemini-embedding-2-preview", "gemini-embedding-001"));
  ZINTRA_DEPRECATED_MODEL(GoogleEM, GEMINI_EMBEDDING_2_PREVIEW, Deprecated::superseded("gemini-embedding-2-preview", "gemini-embedding-001"));
  ZINTRA_DEPRECATED_MODEL(GoogleEM, TEXT_EMBEDDING_005, Deprecated::superseded("text-embedding-005", "gemini-embedding-001"));
  ZINTRA_DEPRECATED_MODEL(GoogleEM, TEXT_MULTILINGUAL_EMBEDDING_002, Deprecated::superseded("text-multilingual-embedding-002", "gemini-embedding-001"));
};

// Model names of Jina (embedding models), e.g.
//   JinaEMInvoker invoker(JinaEM::JINA_EMBEDDINGS_V5_TEXT_SMALL); invoker.invoke("Hello, world!");
struct JinaEM {
  static constexpr std::string_view MODULE = "zintra_ridizirad.model.em.jina_em";
  static constexpr std::string_view JINA_EMBEDDINGS_V5_TEXT_SMALL = "jina-embeddings-v5-text-small";
  static constexpr std::string_view JINA_EMBEDDINGS_V5_TEXT_NANO = "jina-embeddings-v5-text-nano";
  static constexpr std::string_view JINA_EMBEDDINGS_V5_OMNI_SMALL = "jina-embeddings-v5-omni-small";
  static constexpr std::string_view JINA_EMBEDDINGS_V5_OMNI_NANO = "jina-embeddings-v5-omni-nano";
  static constexpr std::string_view JINA_EMBEDDINGS_V4 = "jina-embeddings-v4";
  ZINTRA_DEPRECATED_MODEL(JinaEM, JINA_EMBEDDINGS_V3, Deprecated::superseded("jina-embeddings-v3", std::string(JINA_EMBEDDINGS_V5_TEXT_SMALL)));
  ZINTRA_DEPRECATED_MODEL(JinaEM, JINA_EMBEDDINGS_V2_BASE_EN, Deprecated::superseded("jina-embeddings-v2-base-en", std::string(JINA_EMBEDDINGS_V5_TEXT_SMALL)));
  ZINTRA_DEPRECATED_MODEL(JinaEM, JINA_EMBEDDINGS_V2_BASE_CODE, Deprecated::superseded("jina-embeddings-v2-base-code", std::string(JINA_EMBEDDINGS_V5_TEXT_SMALL)));
  static constexpr std::string_view JINA_CLIP_V2 = "jina-clip-v2";
  ZINTRA_DEPRECATED_MODEL(JinaEM, JINA_CLIP_V1, Deprecated::superseded("jina-clip-v1", "jina-clip-v2"));
  static constexpr std::string_view JINA_CODE_EMBEDDINGS_1_5B = "jina-code-embeddings-1.5b";
  static constexpr std::string_view JINA_CODE_EMBEDDINGS_0_5B = "jina-code-embeddings-0.5b";
  static constexpr std::string_view JINA_COLBERT_V2 = "jina-colbert-v2";
  ZINTRA_DEPRECATED_MODEL(JinaEM, JINA_COLBERT_V1_EN, Deprecated::superseded("jina-colbert-v1-en", "jina-colbert-v2"));
};

// Model names of OpenAI (embedding models), e.g.
//   OpenAIEMInvoker invoker(OpenAIEM::TEXT_EMBEDDING_3_SMALL); invoker.invoke("Hello, world!");
struct OpenAIEM {
  static constexpr std::string_view MODULE = "zintra_ridizirad.model.em.openai_em";
  static constexpr std::string_view TEXT_EMBEDDING_3_SMALL = "text-embedding-3-small";
  static constexpr std::string_view TEXT_EMBEDDING_3_LARGE = "text-embedding-3-large";
  ZINTRA_DEPRECATED_MODEL(OpenAIEM, TEXT_EMBEDDING_ADA_002, Deprecated::superseded("text-embedding-ada-002", "text-embedding-3-small"));
};

// Model names of TwelveLabs (embedding models), e.g.
//   TwelveLabsEMInvoker invoker(TwelveLabsEM::MARENGO_3_0); invoker.invoke("Hello, world!");
struct TwelveLabsEM {
  static constexpr std::string_view MODULE = "zintra_ridizirad.model.em.twelvelabs_em";
  static constexpr std::string_view MARENGO_3_0 = "marengo3.0";
};

// Model names of Voyage (embedding models), e.g.
//   VoyageEMInvoker invoker(VoyageEM::VOYAGE_4_LITE); invoker.invoke("Hello, world!");
struct VoyageEM {
  static constexpr std::string_view MODULE = "zintra_ridizirad.model.em.voyage_em";
  static constexpr std::string_view VOYAGE_4_LARGE = "voyage-4-large";
  static constexpr std::string_view VOYAGE_4 = "voyage-4";
  static constexpr std::string_view VOYAGE_4_LITE = "voyage-4-lite";
  static constexpr std::string_view VOYAGE_4_NANO = "voyage-4-nano";
  static constexpr std::string_view VOYAGE_CONTEXT_4 = "voyage-context-4";
  static constexpr std::string_view VOYAGE_MULTIMODAL_3_5 = "voyage-multimodal-3.5";
  static constexpr std::string_view VOYAGE_CODE_4 = "voyage-code-4";
  static constexpr std::string_view VOYAGE_CODE_3 = "voyage-code-3";
  ZINTRA_DEPRECATED_MODEL(VoyageEM, VOYAGE_CONTEXT_3, Deprecated::superseded("voyage-context-3", "voyage-context-4"));
  ZINTRA_DEPRECATED_MODEL(VoyageEM, VOYAGE_CODE_2, Deprecated::superseded("voyage-code-2", "voyage-code-3"));
  static constexpr std::string_view VOYAGE_FINANCE_2 = "voyage-finance-2";
  static constexpr std::string_view VOYAGE_LAW_2 = "voyage-law-2";
};

}  // namespace zintra_ridizirad::model::em
