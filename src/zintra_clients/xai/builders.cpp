// The chat message, content and tool builders: plain JSON in the API's field names, so they work
// (and are tested) without the gRPC build; the request conversion reads what they write.
#include <cctype>
#include <string_view>

#include "zintra_clients/xai/chat.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_clients::xai {

namespace pyfmt = zintra_core::pyfmt;
using zintra_core::Json;
using zintra_core::types::Kwargs;

namespace {

// The binary JSON type is what bytes_at in the request conversion insists on; the same bytes
// stored as a JSON string would be refused there.
Json binary_of(const std::string& bytes) {
  return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// A content item of a message; a tool call goes to "tool_calls".
void add_item(Json& out, const Json& item) {
  // A bare string is shorthand for a text item. The push needs "content" to be an array already,
  // which message() sees to.
  if (item.is_string()) {
    out["content"].push_back(Json{{"text", item.get<std::string>()}});
    return;
  }
  if (item.is_object()) {
    // An item in the API's own form has exactly one key and passes unchanged; its inner fields are
    // checked later, by content_of. With a second key, as in {"text": "a", "type": "x"}, it does
    // not count as one.
    if (item.size() == 1 && (item.contains("text") || item.contains("image_url") || item.contains("file"))) {
      out["content"].push_back(item);
      return;
    }
    // This form is rewritten to {"file": {"file_id": ...}}, and its other keys are dropped.
    if (item.value("type", Json()) == "input_file" && item.contains("file_id")) {
      out["content"].push_back(Json{{"file", {{"file_id", item["file_id"]}}}});
      return;
    }
    // Both keys are required: a tool definition from tool() has "function" but no "id" and ends in
    // the TypeError. The array is created on the first call, so a message without calls has no
    // "tool_calls" key.
    if (item.contains("function") && item.contains("id")) {
      if (!out.contains("tool_calls")) out["tool_calls"] = Json::array();
      out["tool_calls"].push_back(item);
      return;
    }
  }
  throw zintra_core::TypeError("Unsupported content type: " + pyfmt::repr(item));
}

// Absent, null and an empty array all give an empty vector, which the callers take as leave the
// field out. A single string is refused here, not treated as a list of one.
std::vector<std::string> texts_of(const Kwargs& kwargs, std::string_view key) {
  std::vector<std::string> out;
  auto value = kwargs.find(key);
  if (!value || value->is_null()) return out;
  if (!value->is_array()) throw zintra_core::TypeError(std::string(key) + " must be a sequence of str");
  for (const auto& v : *value) {
    if (!v.is_string()) throw zintra_core::TypeError(std::string(key) + " must be a sequence of str");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// nullopt means not given, which callers keep apart from an explicit false. Integers count by
// being nonzero, so 0 is false and 2 is true, while 1.0 is a TypeError.
std::optional<bool> flag_of(const Kwargs& kwargs, std::string_view key) {
  auto value = kwargs.find(key);
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<long long>() != 0;
  throw zintra_core::TypeError(std::string(key) + " must be a bool");
}

std::optional<std::string> text_of(const Kwargs& kwargs, std::string_view key) {
  auto value = kwargs.find(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw zintra_core::TypeError(std::string(key) + " must be a str");
  return value->get<std::string>();
}

// The bounds test comes first, so callers may ask about positions past the end and get false. The
// cast matters because isdigit is undefined for negative char values.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// ISO-8601 date or date-time → RFC 3339 text (seconds added when missing, UTC without an offset).
std::string rfc3339_of(const std::string& text) {
  auto invalid = [&]() { return zintra_core::ValueError("Invalid isoformat string: " + pyfmt::repr(Json(text))); };
  std::string_view s = text;
  // The length is tested before the dashes are read, so a short text is refused without reading
  // past its end. This step looks at the shape of the date, not at whether the month and day
  // exist.
  if (!(digits(s, 0, 4) && s.size() >= 10 && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' && digits(s, 8, 2)))
    throw invalid();
  std::string out(s.substr(0, 10));
  // A date alone means midnight UTC: "2024-05-01" becomes "2024-05-01T00:00:00Z".
  if (s.size() == 10) return out + "T00:00:00Z";
  if (s[10] != 'T' && s[10] != ' ') throw invalid();
  std::size_t i = 11;
  // Hours and minutes are both required. The separator may be a space, but a T is written in
  // either case, as RFC 3339 text is expected later.
  if (!(digits(s, i, 2) && i + 2 < s.size() + 1 && s.size() >= i + 5 && s[i + 2] == ':' && digits(s, i + 3, 2)))
    throw invalid();
  out += "T" + std::string(s.substr(i, 5));
  i += 5;
  if (i < s.size() && s[i] == ':') {
    if (!digits(s, i + 1, 2)) throw invalid();
    // The colon is copied along with the two digits, and i then stands on the fraction, the zone
    // or the end.
    out += std::string(s.substr(i, 3));
    i += 3;
    if (i < s.size() && s[i] == '.') {
      std::size_t j = i + 1;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      // Between one and nine digits may follow the point; nine is nanosecond precision, the finest
      // a protobuf Timestamp holds.
      if (j == i + 1 || j - i - 1 > 9) throw invalid();
      out += std::string(s.substr(i, j - i));
      i = j;
    }
  } else {
    // With "2024-05-01 09:30+02:00" the index is 16 here and stays on the plus sign, so the result
    // is "2024-05-01T09:30:00+02:00".
    out += ":00";
  }
  if (i == s.size()) return out + "Z";
  if (s[i] == 'Z' && i + 1 == s.size()) return out + "Z";
  // The exact length of six leaves no room for trailing text, and the colon is required, so
  // "+0200" is refused.
  if ((s[i] == '+' || s[i] == '-') && s.size() == i + 6 && digits(s, i + 1, 2) && s[i + 3] == ':' &&
      digits(s, i + 4, 2))
    return out + std::string(s.substr(i));
  throw invalid();
}

}  // namespace

namespace chat {

// "content" is created even when there are no items, and items keep their order. One item of an
// unsupported kind makes the whole call throw.
Json message(std::string_view role, const std::vector<Json>& items) {
  Json out{{"role", std::string(role)}, {"content", Json::array()}};
  for (const auto& item : items) add_item(out, item);
  return out;
}

// The role is the enum's name, which enum_at looks up in the request conversion. The id is left
// out when absent, not written as null.
Json tool_result(std::string result, std::optional<std::string> tool_call_id) {
  Json out{{"role", "ROLE_TOOL"}, {"content", Json::array({Json{{"text", std::move(result)}}})}};
  if (tool_call_id) out["tool_call_id"] = std::move(*tool_call_id);
  return out;
}

Json text(std::string s) { return Json{{"text", std::move(s)}}; }

// The outer key names the kind of content, the inner one holds the address. The short detail words
// are turned into enum names, since the conversion looks the detail up by name.
Json image(std::string url, std::string_view detail) {
  const char* name = detail == "auto" ? "DETAIL_AUTO" : detail == "low" ? "DETAIL_LOW" : detail == "high" ? "DETAIL_HIGH" : nullptr;
  if (!name) throw zintra_core::ValueError("Invalid image detail: " + std::string(detail) + ". Must be one of: auto, low, high");
  return Json{{"image_url", {{"image_url", std::move(url)}, {"detail", name}}}};
}

Json file(const FileArgs& args) {
  // The three sources exclude one another. The count tests presence, not content, so an empty
  // string that was given still counts as given.
  if (int(args.file_id.has_value()) + int(args.data.has_value()) + int(args.url.has_value()) != 1)
    throw zintra_core::ValueError("Exactly one of `file_id`, `data`, or `url` must be set.");
  Json content = Json::object();
  if (args.file_id) content["file_id"] = *args.file_id;
  if (args.data) content["data"] = binary_of(*args.data);
  if (args.url) content["url"] = *args.url;
  if (args.filename) content["filename"] = *args.filename;
  if (args.mime_type) content["mime_type"] = *args.mime_type;
  return Json{{"file", std::move(content)}};
}

// The parameter schema is stored as JSON text because the function's field is a string; tool_of
// passes text through as it is.
Json tool(std::string name, std::string description, const Json& parameters) {
  return Json{{"function",
               {{"name", std::move(name)}, {"description", std::move(description)}, {"parameters", pyfmt::json_dumps(parameters)}}}};
}

// The value for tool_choice that names one function, read by tool_choice_of.
Json required_tool(std::string name) { return Json{{"function_name", std::move(name)}}; }

Json response_format(const Json& schema) {
  return Json{{"format_type", "FORMAT_TYPE_JSON_SCHEMA"}, {"schema", pyfmt::json_dumps(schema)}};
}

}  // namespace chat

namespace tools {

// Options not given are left out of the object, so the request carries just what the caller chose.
// An explicit false for image understanding is kept.
Json web_search(const Kwargs& kwargs) {
  kwargs.expect_only("web_search", {"excluded_domains", "allowed_domains", "enable_image_understanding",
                                    "user_location_country", "user_location_city", "user_location_region",
                                    "user_location_timezone"});
  Json search = Json::object();
  if (auto v = texts_of(kwargs, "excluded_domains"); !v.empty()) search["excluded_domains"] = v;
  if (auto v = texts_of(kwargs, "allowed_domains"); !v.empty()) search["allowed_domains"] = v;
  if (auto v = flag_of(kwargs, "enable_image_understanding")) search["enable_image_understanding"] = *v;
  // The location is built separately so that "user_location" appears only when a part was given.
  // With user_location_city="Zagreb" alone it is {"city": "Zagreb"}.
  Json location = Json::object();
  for (const char* part : {"country", "city", "region", "timezone"})
    if (auto v = text_of(kwargs, std::string("user_location_") + part)) location[part] = *v;
  if (!location.empty()) search["user_location"] = std::move(location);
  return Json{{"web_search", std::move(search)}};
}

Json x_search(const Kwargs& kwargs) {
  kwargs.expect_only("x_search", {"from_date", "to_date", "allowed_x_handles", "excluded_x_handles",
                                  "enable_image_understanding", "enable_video_understanding"});
  Json search = Json::object();
  // Dates are normalised here because timestamp_at parses RFC 3339 text, which a bare date is not.
  for (const char* key : {"from_date", "to_date"})
    if (auto v = text_of(kwargs, key)) search[key] = rfc3339_of(*v);
  if (auto v = texts_of(kwargs, "allowed_x_handles"); !v.empty()) search["allowed_x_handles"] = v;
  if (auto v = texts_of(kwargs, "excluded_x_handles"); !v.empty()) search["excluded_x_handles"] = v;
  if (auto v = flag_of(kwargs, "enable_image_understanding")) search["enable_image_understanding"] = *v;
  if (auto v = flag_of(kwargs, "enable_video_understanding")) search["enable_video_understanding"] = *v;
  return Json{{"x_search", std::move(search)}};
}

// No keywords are accepted. The empty object still matters: its key selects the tool, and a null
// in its place would be skipped by the conversion.
Json code_execution(const Kwargs& kwargs) {
  kwargs.expect_only("code_execution", {});
  return Json{{"code_execution", Json::object()}};
}

}  // namespace tools

}  // namespace zintra_clients::xai
