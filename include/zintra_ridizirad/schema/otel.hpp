#pragma once
// Provider names as the OpenTelemetry semantic conventions for generative AI spell them.
#include <string>
#include <string_view>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"

namespace zintra_ridizirad::schema {

// OpenTelemetry GenAI specific provider names.
struct OTelProvider {
  static constexpr std::string_view AZURE_OPENAI = "azure.ai.openai";
  static constexpr std::string_view BEDROCK = "aws.bedrock";
  static constexpr std::string_view GOOGLE_GENAI = "gcp.gen_ai";
  static constexpr std::string_view GOOGLE_VERTEXAI = "gcp.vertex_ai";
  static constexpr std::string_view XAI = "x_ai";
};

// Provider value -> OpenTelemetry provider name, for the providers whose names differ.
inline const zintra_core::Json OTEL_PROVIDER_MAPPING = {
    {"azure-openai", OTelProvider::AZURE_OPENAI},
    {"bedrock", OTelProvider::BEDROCK},
    {"openai-chat-completions", "openai"},
    {"xai", OTelProvider::XAI},
};

// The mapped name of a provider, or its own value when the table has no entry.
inline std::string otel_provider_name(std::string_view provider_value) {
  auto it = OTEL_PROVIDER_MAPPING.find(std::string(provider_value));
  return it == OTEL_PROVIDER_MAPPING.end() ? std::string(provider_value) : it->get<std::string>();
}
inline std::string otel_provider_name(ModelProvider provider) {
  return otel_provider_name(zintra_core::enums::value(provider));
}

}  // namespace zintra_ridizirad::schema
