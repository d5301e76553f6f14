// The generate-content configuration encoder: the SDK's snake_case record to the REST request.
#include "zintra_clients/google/config.hpp"

#include "zintra_clients/google/live.hpp"
#include "keys.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"

namespace zintra_clients::google {

// Turns Google client configurations, held as records with snake_case or camelCase keys, into the
// JSON of a request. Tables say for each field its wire name, where it goes in the output and how
// its value is encoded. Nested records are first checked against the record specs, which collect
// errors with their paths, and then encoded with camelCase keys and upper-cased enums. The
// caller's own schemas and arguments keep their keys. Three encoders share these helpers: one for
// generate-content bodies, one for embedding options and one for the live setup message.
std::string detail::camel_key(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    // An underscore later in the name is dropped and capitalises what follows, so
    // max_output_tokens becomes maxOutputTokens and a doubled underscore counts as one. A leading
    // underscore is kept, because nothing has been written yet.
    if (c == '_' && !out.empty()) {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

using detail::camel_key;

using zintra_core::Json;
using zintra_core::types::Kwargs;

namespace {

// Where a field's value lands: top writes into the outermost object, generation into its
// generationConfig member. A client_side field is accepted as a known key but is not written to
// the request.
enum class Place { top, generation, client_side };
// The kind picks only the encoder for a value that is already accepted. Checks on nested records
// are chosen separately, by field name, in nested_record_of.
enum class Kind {
  value,    // sent as it is
  record,   // a record: keys to camelCase, enum fields upper-cased, schemas untouched
  enums,    // an enum value, or a list of them: upper-cased
  content,  // a Content: a text becomes {"parts": [{"text": ...}], "role": "user"}
  schema,   // JSON Schema: unchanged
};

// One row of a field table. The string views point at literals, so rows can be constexpr and their
// addresses stay valid for the whole run, which the live encoder relies on.
struct Field {
  std::string_view name;   // the record's field
  // Empty where the row's wire name is not used: for client-side fields, and for
  // generation_config, which the live encoder writes under a fixed name.
  std::string_view wire;   // the REST name
  Place place;
  Kind kind;
  // When set, a non-null value raises a ValueError unless the request is for Vertex AI. A null
  // passes, since it counts as unset.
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
// Matching is by name alone at whatever depth encode_record reaches, so a name added here stops
// the walk in every record that has such a field.
constexpr std::array<std::string_view, 9> kOpaqueFields = {
    "parameters_json_schema", "response_json_schema", "parameters", "response", "args",
    "response_schema",        "labels",               "metadata",   "allowed_function_names"};

// Brings both spellings to one form for table lookups: topK becomes top_k, and top_k, having no
// capitals, comes back unchanged.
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

template <std::size_t N>
bool among(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

// Lists are handled item by item, so ["text", "audio"] becomes ["TEXT", "AUDIO"]. A value that is
// neither a string nor a list comes back as it is, without an error.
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

// Declared ahead because encode_record and encode_record_field call each other to walk nested
// records.
Json encode_record(const Json& value);

// Expects the snake_case name, since both tables are written that way. The opaque test returns
// before any recursion, which is what keeps keys inside a caller's schema or arguments from being
// renamed.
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
    // Only object members are dropped when null. A null inside a list stays, so the positions of
    // the other items do not shift.
    if (it.value().is_null()) continue;
    // The key goes to snake_case and back, so thinking_level and thinkingLevel both find the enum
    // table and both leave as thinkingLevel. If a record holds both spellings, the one met later
    // overwrites the earlier.
    std::string snake = snake_of(it.key());
    out[camel_key(snake)] = encode_record_field(snake, it.value());
  }
  return out;
}

// Only a bare string gets the user-role wrapper. Anything else is taken to be a record already and
// just has its keys and enums encoded.
Json encode_content(const Json& value) {
  if (value.is_string()) return Json{{"parts", Json::array({Json{{"text", value}}})}, {"role", "user"}};
  return encode_record(value);
}

// ---- The SDK's records below the top level ---------------------------------------------------
//
// The fields of the records a configuration holds, as the SDK's types define them: a key outside
// them, a value of the wrong type, or a thinking level the SDK does not know is the record's
// validation error, raised before anything is sent. A field left as `any` is the caller's own
// (schemas, records the SDK grows often) and is not walked.

enum class Check { any, boolean, integer, number, text, texts, record, records, thinking_level };

// Describes how one field of a nested record is checked. The third member names another entry of
// record_specs and is looked up only when a value is checked, so a misspelt name shows up then and
// not at start-up.
struct RecordField {
  std::string_view name;
  Check check;
  std::string_view record = {};  // the record of a `record` or `records` field
};

// An empty field list is meaningful: ToolCodeExecution accepts {} and reports any key inside it as
// an extra input.
struct RecordSpec {
  std::string_view name;
  std::vector<RecordField> fields;
};

// Built once, on the first call, and never changed afterwards, so references handed out by
// record_spec stay valid.
const std::vector<RecordSpec>& record_specs() {
  static const std::vector<RecordSpec> specs = {
      {"ThinkingConfig",
       {{"include_thoughts", Check::boolean}, {"thinking_budget", Check::integer}, {"thinking_level", Check::thinking_level}}},
      {"ToolCodeExecution", {}},
      {"Interval", {{"start_time", Check::any}, {"end_time", Check::any}}},
      {"GoogleSearch",
       {{"blocking_confidence", Check::any},
        {"exclude_domains", Check::texts},
        {"search_types", Check::any},
        {"time_range_filter", Check::record, "Interval"}}},
      {"FileSearch", {{"file_search_store_names", Check::texts}, {"metadata_filter", Check::text}, {"top_k", Check::integer}}},
      {"FunctionDeclaration",
       {{"behavior", Check::any},
        {"description", Check::text},
        {"name", Check::text},
        {"parameters", Check::any},
        {"parameters_json_schema", Check::any},
        {"response", Check::any},
        {"response_json_schema", Check::any}}},
      {"Tool",
       {{"retrieval", Check::any},
        {"google_maps", Check::any},
        {"mcp_servers", Check::any},
        {"code_execution", Check::record, "ToolCodeExecution"},
        {"computer_use", Check::any},
        {"enterprise_web_search", Check::any},
        {"exa_ai_search", Check::any},
        {"function_declarations", Check::records, "FunctionDeclaration"},
        {"google_search", Check::record, "GoogleSearch"},
        {"google_search_retrieval", Check::any},
        {"parallel_ai_search", Check::any},
        {"url_context", Check::any},
        {"file_search", Check::record, "FileSearch"}}},
      {"SafetySetting", {{"category", Check::any}, {"method", Check::any}, {"threshold", Check::any}}},
      {"FunctionCallingConfig",
       {{"allowed_function_names", Check::texts}, {"mode", Check::any}, {"stream_function_call_arguments", Check::boolean}}},
      {"LatLng", {{"latitude", Check::number}, {"longitude", Check::number}}},
      {"RetrievalConfig", {{"language_code", Check::text}, {"lat_lng", Check::record, "LatLng"}}},
      {"ToolConfig",
       {{"function_calling_config", Check::record, "FunctionCallingConfig"},
        {"retrieval_config", Check::record, "RetrievalConfig"},
        {"include_server_side_tool_invocations", Check::boolean}}},
      {"SessionResumptionConfig", {{"handle", Check::any}, {"transparent", Check::boolean}}},
      {"EmbedContentConfig",
       {{"http_options", Check::any},
        {"task_type", Check::text},
        {"title", Check::text},
        {"output_dimensionality", Check::integer},
        {"mime_type", Check::text},
        {"auto_truncate", Check::boolean},
        {"document_ocr", Check::boolean},
        {"audio_track_extraction", Check::boolean}}},
  };
  return specs;
}

// An unknown name is a ValueError and not a validation error: it means a wrong name in a table or
// a call, not bad data in the record.
const RecordSpec& record_spec(std::string_view name) {
  for (const RecordSpec& spec : record_specs())
    if (spec.name == name) return spec;
  throw zintra_core::ValueError("Unknown Google record " + std::string(name));
}

constexpr std::array<std::string_view, 6> kThinkingLevels = {"THINKING_LEVEL_UNSPECIFIED", "MINIMAL", "LOW",
                                                             "MEDIUM", "HIGH", "XHIGH"};

using zintra_core::types::ErrorDetail;

// Takes the path by value and extends the copy, so sibling fields can each build on the same
// parent path.
Json at(Json loc, Json part) {
  loc.push_back(std::move(part));
  return loc;
}

// One converter's verdict, its errors put at `loc`.
template <class T>
Json convert_field(const Json& value, const Json& loc, std::vector<ErrorDetail>& errors) {
  // On success the converter's result is returned, not the input. On a validation error the
  // original value is returned, so that the walk can go on and gather further errors; callers must
  // look at the errors list before using the result.
  try {
    return Json(zintra_core::types::FieldConverter<T>::convert(value));
  } catch (const zintra_core::ValidationError& e) {
    for (ErrorDetail detail : e.errors()) {
      // The converter reports paths relative to its own value. With loc ["tools", 0,
      // "file_search"] and a converter path of [1], the full path is ["tools", 0, "file_search",
      // 1].
      Json full = loc;
      for (const auto& part : detail.loc) full.push_back(part);
      detail.loc = std::move(full);
      errors.push_back(std::move(detail));
    }
  }
  return value;
}

Json check_record(const RecordSpec& spec, const Json& value, const Json& loc, std::vector<ErrorDetail>& errors);

Json check_field(const RecordField& field, const Json& value, const Json& loc, std::vector<ErrorDetail>& errors) {
  // Null means unset and passes every kind of check. It stays in the checked record, and the
  // encoders leave it out later.
  if (value.is_null()) return value;
  switch (field.check) {
    case Check::any: return value;
    case Check::boolean: return convert_field<bool>(value, loc, errors);
    case Check::integer: return convert_field<std::int64_t>(value, loc, errors);
    case Check::number: return convert_field<double>(value, loc, errors);
    case Check::text: return convert_field<std::string>(value, loc, errors);
    case Check::texts: return convert_field<std::vector<std::string>>(value, loc, errors);
    case Check::record: return check_record(record_spec(field.record), value, loc, errors);
    case Check::records: {
      // Without this test a lone object given where a list belongs would be indexed by number
      // below. It is reported as a list error instead, and its contents are not checked.
      if (!value.is_array()) {
        errors.push_back({loc, "list_type", "Input should be a valid list", value, true});
        return value;
      }
      Json out = Json::array();
      // The index becomes part of the path, so an error in the second tool is reported under
      // ["tools", 1].
      for (std::size_t i = 0; i < value.size(); ++i)
        out.push_back(check_record(record_spec(field.record), value[i], at(loc, i), errors));
      return out;
    }
    case Check::thinking_level: {
      // The SDK's enums match their values without regard to case.
      if (value.is_string() && among(kThinkingLevels, upper_enum(value).get<std::string>())) return value;
      std::string msg = "Input should be ";
      for (std::size_t i = 0; i < kThinkingLevels.size(); ++i) {
        // Joins the quoted names with commas and puts "or" before the last one, giving the form
        // 'A', 'B' or 'C'.
        if (i > 0) msg += i + 1 == kThinkingLevels.size() ? " or " : ", ";
        msg += zintra_core::pyfmt::repr(kThinkingLevels[i]);
      }
      errors.push_back({loc, "enum", std::move(msg), value, true});
      return value;
    }
  }
  return value;
}

// Returns a copy holding the known fields with their converted values, and adds to errors instead
// of throwing, so one pass reports every problem in the record and those nested in it.
Json check_record(const RecordSpec& spec, const Json& value, const Json& loc, std::vector<ErrorDetail>& errors) {
  if (!value.is_object()) {
    errors.push_back({loc, "model_type",
                      "Input should be a valid dictionary or instance of " + std::string(spec.name), value, true});
    return value;
  }
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string snake = snake_of(it.key());
    auto field = std::find_if(spec.fields.begin(), spec.fields.end(), [&](const RecordField& f) { return f.name == snake; });
    // An unknown key is reported under the caller's own spelling and left out of the result. The
    // loop goes on to the remaining keys.
    if (field == spec.fields.end()) {
      errors.push_back({at(loc, it.key()), "extra_forbidden", "Extra inputs are not permitted", it.value(), true});
      continue;
    }
    // The caller's spelling of the key is kept here too; the change to camelCase belongs to the
    // encoding step.
    out[it.key()] = check_field(*field, it.value(), at(loc, it.key()), errors);
  }
  return out;
}

// Whether `snake` is what snake_of makes of `key` (without making it).
bool is_snake_of(std::string_view snake, std::string_view key) {
  std::size_t i = 0;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      // A capital in the key must match an underscore and the lower-case letter, hence two
      // characters. For top_k against topK, i is 3 at the K, the pair "_k" matches and i ends at
      // 5, the full length. The bound is tested first so neither index runs past the end.
      if (i + 1 >= snake.size() || snake[i] != '_' || snake[i + 1] != c - 'A' + 'a') return false;
      i += 2;
    } else {
      if (i >= snake.size() || snake[i] != c) return false;
      ++i;
    }
  }
  // Rejects a key that is only a prefix of the field name, such as top for top_p.
  return i == snake.size();
}

// Accepts either spelling of a field and returns a pointer into the static table, or null for an
// unknown key, which the caller turns into a validation error.
const Field* find_field(std::string_view key) {
  for (const Field& f : kFields)
    if (is_snake_of(f.name, key)) return &f;
  return nullptr;
}

// The records of the configuration's own fields that are checked below the top level.
const RecordField* nested_record_of(std::string_view field) {
  static const std::array<RecordField, 4> nested = {RecordField{"thinking_config", Check::record, "ThinkingConfig"},
                                                    RecordField{"tools", Check::records, "Tool"},
                                                    RecordField{"tool_config", Check::record, "ToolConfig"},
                                                    RecordField{"safety_settings", Check::records, "SafetySetting"}};
  for (const RecordField& f : nested)
    if (f.name == field) return &f;
  return nullptr;
}

}  // namespace

// The path starts empty, so errors begin at the record's own keys. All errors are thrown together
// once the walk is over, and the checked copy is returned only if there were none.
Json validate_record(std::string_view record, const Json& value) {
  std::vector<ErrorDetail> errors;
  Json checked = check_record(record_spec(record), value, Json::array(), errors);
  if (!errors.empty()) throw zintra_core::ValidationError(std::string(record), std::move(errors));
  return checked;
}

// Adds to body without clearing it, so members already there, such as contents, stay. Keys are
// handled in the order given, and the first key that fails ends the call with an exception,
// possibly after other fields have been written to body.
void encode_generate_content_config(const Kwargs& config, bool vertexai, Json& body) {
  Json generation = Json::object();
  const Json& values = config.values();
  for (const std::string& key : config.keys()) {
    // A keyword given as a handle has no JSON value.
    const auto found = values.find(key);
    const Json* value = found == values.end() ? nullptr : &*found;
    const Field* field = find_field(key);
    if (!field) {
      zintra_core::types::raise_validation_error("GenerateContentConfig", key, "extra_forbidden",
                                                 "Extra inputs are not permitted", value ? *value : Json(nullptr));
    }
    // Comes before the test for a missing JSON value, because a client-side option may be passed
    // as a handle and is not going to be encoded.
    if (field->place == Place::client_side) continue;
    if (!value) throw zintra_core::TypeError("GenerateContentConfig." + std::string(field->name) + " must be a JSON value");
    // Must precede the Vertex AI test, so that an explicitly null field such as labels is ignored
    // for the Gemini API and does not raise an error.
    if (value->is_null()) continue;
    if (field->vertex_only && !vertexai)
      throw zintra_core::ValueError(std::string(field->name) + " parameter is not supported in Gemini API.");
    // Declared outside the block below because value may be pointed at it and is still read by the
    // encoding switch.
    Json checked;
    if (const RecordField* nested = nested_record_of(field->name)) {
      std::vector<ErrorDetail> errors;
      // The path begins with the key as the caller wrote it. All errors within this one field are
      // collected before the throw.
      checked = check_field(*nested, *value, Json::array({key}), errors);
      if (!errors.empty()) throw zintra_core::ValidationError("GenerateContentConfig", std::move(errors));
      value = &checked;
    }
    Json encoded;
    switch (field->kind) {
      case Kind::value:
      case Kind::schema: encoded = *value; break;
      case Kind::record: encoded = encode_record(*value); break;
      case Kind::enums: encoded = upper_enum(*value); break;
      case Kind::content: encoded = encode_content(*value); break;
    }
    // A bare cache name gets its collection prefix: abc becomes cachedContents/abc. A name that
    // already has a slash is taken as a full resource name and left alone.
    if (field->name == "cached_content" && encoded.is_string() &&
        encoded.get<std::string>().find('/') == std::string::npos)
      encoded = "cachedContents/" + encoded.get<std::string>();
    Json& target = field->place == Place::top ? body : generation;
    target[std::string(field->wire)] = std::move(encoded);
  }
  // Written even when no generation field was given, in which case the member is an empty object.
  body["generationConfig"] = std::move(generation);
}

// Takes contents by value so that a caller can move them in. The reserved size covers the worst
// case: contents, generationConfig and one top-level member for each keyword.
Json build_generate_content_body(Json contents, const Kwargs& config, bool vertexai) {
  Json body = Json::object();
  // Room for every member first: a growing ordered object copies its members (their keys are
  // const), the contents among them.
  body.get_ref<Json::object_t&>().reserve(2 + config.size());
  body["contents"] = std::move(contents);
  encode_generate_content_config(config, vertexai, body);
  return body;
}

// Treats the whole configuration as one record, so all its bad fields are reported in a single
// error. Only the outer keys are renamed, as in output_dimensionality to outputDimensionality;
// values are copied as checked.
Json encode_embed_content_config(const Kwargs& config) {
  const Json checked = validate_record("EmbedContentConfig", config.values());
  Json out = Json::object();
  for (auto it = checked.begin(); it != checked.end(); ++it) {
    const std::string snake = snake_of(it.key());
    // Client-side, and unset fields are left out as the SDK leaves them out.
    if (snake == "http_options" || it.value().is_null()) continue;
    std::string camel;
    bool upper = false;
    for (char c : snake) {
      if (c == '_') {
        upper = true;
        continue;
      }
      camel += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
    out[camel] = it.value();
  }
  return out;
}

// ---- LiveConnectConfig ---------------------------------------------------------------------------

namespace {

// LiveConnectConfig's fields, in the order the SDK writes them into the setup message.
constexpr std::array kLiveFields = {
    Field{"http_options", "", Place::client_side, Kind::value},
    Field{"generation_config", "", Place::generation, Kind::record},
    Field{"response_modalities", "responseModalities", Place::generation, Kind::enums},
    Field{"temperature", "temperature", Place::generation, Kind::value},
    Field{"top_p", "topP", Place::generation, Kind::value},
    Field{"top_k", "topK", Place::generation, Kind::value},
    Field{"max_output_tokens", "maxOutputTokens", Place::generation, Kind::value},
    Field{"media_resolution", "mediaResolution", Place::generation, Kind::enums},
    Field{"seed", "seed", Place::generation, Kind::value},
    Field{"speech_config", "speechConfig", Place::generation, Kind::record},
    Field{"thinking_config", "thinkingConfig", Place::generation, Kind::record},
    Field{"enable_affective_dialog", "enableAffectiveDialog", Place::generation, Kind::value},
    Field{"system_instruction", "systemInstruction", Place::top, Kind::content},
    Field{"tools", "tools", Place::top, Kind::record},
    Field{"session_resumption", "sessionResumption", Place::top, Kind::record},
    Field{"input_audio_transcription", "inputAudioTranscription", Place::top, Kind::record},
    Field{"output_audio_transcription", "outputAudioTranscription", Place::top, Kind::record},
    Field{"realtime_input_config", "realtimeInputConfig", Place::top, Kind::record},
    Field{"context_window_compression", "contextWindowCompression", Place::top, Kind::record},
    Field{"proactivity", "proactivity", Place::top, Kind::record},
    Field{"explicit_vad_signal", "explicitVadSignal", Place::top, Kind::value, true},
    Field{"avatar_config", "avatarConfig", Place::top, Kind::record},
    Field{"safety_settings", "safetySettings", Place::top, Kind::record},
    Field{"translation_config", "translationConfig", Place::generation, Kind::record},
    Field{"labels", "labels", Place::top, Kind::schema},
};

// Adds the one record checked only for live sessions and leaves the others to the shared table.
// The static object lets a pointer to it be returned.
const RecordField* live_nested_record_of(std::string_view field) {
  static const RecordField session_resumption{"session_resumption", Check::record, "SessionResumptionConfig"};
  if (field == session_resumption.name) return &session_resumption;
  return nested_record_of(field);
}

// A schema's "type" values upper-cased, through its properties, items and alternatives: the
// SDK's Schema record holds the type as its enum and writes it so.
void upper_schema_types(Json& schema, int depth = 0) {
  // The root is depth 0, and schemas nested more than 64 levels down are left as they are, which
  // bounds the recursion. Anything that is not an object, such as a boolean schema, is skipped.
  if (!schema.is_object() || depth > 64) return;
  // A list of types works too: ["string", "null"] becomes ["STRING", "NULL"]. Properties are
  // walked by value, so a property that happens to be called "type" is treated as a schema and not
  // as this keyword.
  if (auto type = schema.find("type"); type != schema.end()) *type = upper_enum(*type);
  if (auto properties = schema.find("properties"); properties != schema.end() && properties->is_object())
    for (auto& property : *properties) upper_schema_types(property, depth + 1);
  if (auto items = schema.find("items"); items != schema.end()) upper_schema_types(*items, depth + 1);
  // Both spellings are tried because the parameters schema is opaque to encode_record and still
  // has the caller's keys.
  for (const char* key : {"anyOf", "any_of"})
    if (auto alternatives = schema.find(key); alternatives != schema.end() && alternatives->is_array())
      for (auto& alternative : *alternatives) upper_schema_types(alternative, depth + 1);
}

}  // namespace

Json encode_live_connect_config(const Kwargs& config, bool vertexai) {
  // Every key first: an unknown one is the record's error, whatever else is given.
  std::vector<std::pair<const Field*, Json>> given;
  for (const std::string& key : config.keys()) {
    // Empty when the keyword has no JSON value. As in the generate-content encoder, that is
    // allowed only for client-side fields.
    std::optional<Json> value = config.find(key);
    std::string snake = snake_of(key);
    auto field = std::find_if(kLiveFields.begin(), kLiveFields.end(), [&](const Field& f) { return f.name == snake; });
    if (field == kLiveFields.end())
      zintra_core::types::raise_validation_error("LiveConnectConfig", key, "extra_forbidden",
                                                 "Extra inputs are not permitted", value ? *value : Json(nullptr));
    if (field->place == Place::client_side) continue;
    if (!value) throw zintra_core::TypeError("LiveConnectConfig." + std::string(field->name) + " must be a JSON value");
    if (value->is_null()) continue;
    if (field->vertex_only && !vertexai)
      throw zintra_core::ValueError(std::string(field->name) + " parameter is not supported in Gemini API.");
    if (const RecordField* nested = live_nested_record_of(field->name)) {
      std::vector<ErrorDetail> errors;
      *value = check_field(*nested, *value, Json::array({key}), errors);
      if (!errors.empty()) throw zintra_core::ValidationError("LiveConnectConfig", std::move(errors));
    }
    // Keeps the address of the table row, which the second pass compares to find the value again.
    // The row must therefore come from kLiveFields itself and not from a copy.
    given.emplace_back(&*field, std::move(*value));
  }
  // On Vertex AI, audio is the default when response_modalities is absent or null, since nulls
  // were skipped above. Index 2 must stay the row of response_modalities if the table is
  // reordered. Adding it at the end does not affect the output order.
  if (vertexai && std::none_of(given.begin(), given.end(),
                               [](const auto& g) { return g.first->name == "response_modalities"; }))
    given.emplace_back(&kLiveFields[2], Json::array({"AUDIO"}));

  Json setup = Json::object();
  // Walks the table and not the given keys, so the message has the table's order however the
  // caller ordered the keywords. If a field was given in both spellings, the first one is used.
  for (const Field& field : kLiveFields) {
    auto it = std::find_if(given.begin(), given.end(), [&](const auto& g) { return g.first == &field; });
    if (it == given.end()) continue;
    Json& value = it->second;
    Json encoded;
    switch (field.kind) {
      case Kind::value:
      case Kind::schema: encoded = std::move(value); break;
      case Kind::record: encoded = encode_record(value); break;
      case Kind::enums: encoded = upper_enum(value); break;
      case Kind::content: encoded = encode_content(value); break;
    }
    // Runs after encoding, so the key to look for is functionDeclarations. Only the parameters
    // member has its types upper-cased; parameters_json_schema is sent as given.
    if (field.name == "tools" && encoded.is_array()) {
      for (Json& tool : encoded) {
        if (!tool.is_object() || !tool.contains("functionDeclarations")) continue;
        for (Json& declaration : tool["functionDeclarations"])
          if (declaration.is_object() && declaration.contains("parameters"))
            upper_schema_types(declaration["parameters"]);
      }
    }
    // Replaces the whole generationConfig member, so this row has to stay ahead of the other
    // generation rows in kLiveFields. They are then merged in, and a separate temperature
    // overrides one inside generation_config.
    if (field.name == "generation_config") {
      setup["generationConfig"] = std::move(encoded);
    } else if (field.place == Place::generation) {
      Json& generation = setup["generationConfig"];
      // The lookup above creates a null member when no generation_config was given, and this turns
      // it into an object before the field is added. Unlike in the generate-content body,
      // generationConfig is therefore absent when nothing belongs in it.
      if (!generation.is_object()) generation = Json::object();
      generation[std::string(field.wire)] = std::move(encoded);
    } else {
      setup[std::string(field.wire)] = std::move(encoded);
    }
  }
  return setup;
}

}  // namespace zintra_clients::google
