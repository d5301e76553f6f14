// The generate-content configuration encoder: the SDK's snake_case record to the REST request.
#include "zintra_clients/google/config.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_clients::google {

using zintra_core::Json;
using zintra_core::types::Kwargs;

namespace {

enum class Place { top, generation, client_side };
enum class Kind {
  value,    // sent as it is
  record,   // a record: keys to camelCase, enum fields upper-cased, schemas untouched
  enums,    // an enum value, or a list of them: upper-cased
  content,  // a Content: a text becomes {"parts": [{"text": ...}], "role": "user"}
  schema,   // JSON Schema: unchanged
};

struct Field {
  std::string_view name;   // the record's field
  std::string_view wire;   // the REST name
  Place place;
  Kind kind;
  bool vertex_only = false;
};

// GenerateContentConfig's fields, in the record's order.
constexpr std::array kFields = {
    Field{"http_options", "", Place::client_side, Kind::value},
    Field{"should_return_http_response", "", Place::client_side, Kind::value},
    Field{"system_instruction", "systemInstruction", Place::top, Kind::content},
    Field{"temperature", "temperature", Place::generation, Kind::value},
    Field{"top_p", "topP", Place::generation, Kind::value},
    Field{"top_k", "topK", Place::generation, Kind::value},
    Field{"candidate_count", "candidateCount", Place::generation, Kind::value},
    Field{"max_output_tokens", "maxOutputTokens", Place::generation, Kind::value},
    Field{"stop_sequences", "stopSequences", Place::generation, Kind::value},
    Field{"response_logprobs", "responseLogprobs", Place::generation, Kind::value},
    Field{"logprobs", "logprobs", Place::generation, Kind::value},
    Field{"presence_penalty", "presencePenalty", Place::generation, Kind::value},
    Field{"frequency_penalty", "frequencyPenalty", Place::generation, Kind::value},
    Field{"seed", "seed", Place::generation, Kind::value},
    Field{"response_mime_type", "responseMimeType", Place::generation, Kind::value},
    Field{"response_schema", "responseJsonSchema", Place::generation, Kind::schema},
    Field{"response_json_schema", "responseJsonSchema", Place::generation, Kind::schema},
    Field{"routing_config", "routingConfig", Place::generation, Kind::record, true},
    Field{"model_selection_config", "modelConfig", Place::generation, Kind::record, true},
    Field{"safety_settings", "safetySettings", Place::top, Kind::record},
    Field{"tools", "tools", Place::top, Kind::record},
    Field{"tool_config", "toolConfig", Place::top, Kind::record},
    Field{"labels", "labels", Place::top, Kind::schema, true},
    Field{"cached_content", "cachedContent", Place::top, Kind::value},
    Field{"response_modalities", "responseModalities", Place::generation, Kind::enums},
    Field{"media_resolution", "mediaResolution", Place::generation, Kind::enums},
    Field{"speech_config", "speechConfig", Place::generation, Kind::record},
    Field{"audio_timestamp", "audioTimestamp", Place::generation, Kind::value, true},
    Field{"automatic_function_calling", "", Place::client_side, Kind::value},
    Field{"thinking_config", "thinkingConfig", Place::generation, Kind::record},
    Field{"image_config", "imageConfig", Place::generation, Kind::record},
};

// Fields inside records whose values are enums (upper-cased), and those whose values are the
// caller's own JSON (schemas, function arguments and responses, labels): never rewritten.
constexpr std::array<std::string_view, 10> kEnumFields = {"mode",     "thinking_level", "category",      "threshold",
                                                          "method",   "behavior",       "scheduling",    "environment",
                                                          "language", "media_resolution"};
constexpr std::array<std::string_view, 9> kOpaqueFields = {
    "parameters_json_schema", "response_json_schema", "parameters", "response", "args",
    "response_schema",        "labels",               "metadata",   "allowed_function_names"};

std::string snake_of(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

std::string camel_of(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_' && !out.empty()) {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

Json upper_enum(const Json& value) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(upper_enum(item));
    return out;
  }
  return value;
}

Json encode_record(const Json& value);

Json encode_record_field(std::string_view snake, const Json& value) {
  if (among(kOpaqueFields, snake)) return value;
  if (among(kEnumFields, snake)) return upper_enum(value);
  return encode_record(value);
}

// A record's JSON form: keys in camelCase, nulls left out. Records nest only as deep as the
// SDK's types do, and the caller's own JSON (schemas, arguments) is never walked.
Json encode_record(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(encode_record(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.value().is_null()) continue;
    std::string snake = snake_of(it.key());
    out[camel_of(snake)] = encode_record_field(snake, it.value());
  }
  return out;
}

Json encode_content(const Json& value) {
  if (value.is_string()) return Json{{"parts", Json::array({Json{{"text", value}}})}, {"role", "user"}};
  return encode_record(value);
}

const Field* find_field(std::string_view key) {
  std::string snake = snake_of(key);
  for (const Field& f : kFields)
    if (f.name == snake) return &f;
  return nullptr;
}

}  // namespace

void encode_generate_content_config(const Kwargs& config, bool vertexai, Json& body) {
  Json generation = Json::object();
  for (const std::string& key : config.keys()) {
    std::optional<Json> value = config.find(key);
    const Field* field = find_field(key);
    if (!field) {
      zintra_core::types::raise_validation_error("GenerateContentConfig", key, "extra_forbidden",
                                                 "Extra inputs are not permitted", value ? *value : Json(nullptr));
    }
    if (field->place == Place::client_side) continue;
    if (!value) throw zintra_core::TypeError("GenerateContentConfig." + std::string(field->name) + " must be a JSON value");
    if (value->is_null()) continue;
    if (field->vertex_only && !vertexai)
      throw zintra_core::ValueError(std::string(field->name) + " parameter is not supported in Gemini API.");
    Json encoded;
    switch (field->kind) {
      case Kind::value:
      case Kind::schema: encoded = *value; break;
      case Kind::record: encoded = encode_record(*value); break;
      case Kind::enums: encoded = upper_enum(*value); break;
      case Kind::content: encoded = encode_content(*value); break;
    }
    if (field->name == "cached_content" && encoded.is_string() &&
        encoded.get<std::string>().find('/') == std::string::npos)
      encoded = "cachedContents/" + encoded.get<std::string>();
    Json& target = field->place == Place::top ? body : generation;
    target[std::string(field->wire)] = std::move(encoded);
  }
  body["generationConfig"] = std::move(generation);
}

Json build_generate_content_body(Json contents, const Kwargs& config, bool vertexai) {
  Json body = Json::object();
  body["contents"] = std::move(contents);
  encode_generate_content_config(config, vertexai, body);
  return body;
}

}  // namespace zintra_clients::google
