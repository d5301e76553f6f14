/*
 * Models an activity as a type string plus an open mapping of extra fields, with JSON and text
 * forms. The constructor, set and from_json keep "type" out of the mapping, so the output carries
 * the type member's value. The lookups has and get search the mapping only and do not see the
 * type.
 */
#include "zintra_ridizirad/schema/activity.hpp"

#include "record_support.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;

namespace {
// Null JSON is refused as well, because it is not an object.
Json checked_extra(Json extra) {
  if (!extra.is_object())
    throw zintra_core::TypeError("Activity extra fields must be given as a mapping");
  return extra;
}

detail::FieldTexts fields(const Activity& a) {
  detail::FieldTexts f;
  f.text("type", a.type);
  for (const auto& [key, value] : a.extra.items()) f.json(key, value);
  return f;
}
}  // namespace

Activity::Activity(std::string type_, Json extra_) : type(std::move(type_)), extra(checked_extra(std::move(extra_))) {
  extra.erase("type");
}

Activity::Activity(ActivityType type_, Json extra_)
    : Activity(std::string(zintra_core::enums::value(type_)), std::move(extra_)) {}

bool Activity::has(std::string_view name) const { return extra.contains(std::string(name)); }

const Json& Activity::get(std::string_view name) const {
  // Being static, it outlives the call, so a missing name can still return a valid reference.
  static const Json null_value;
  auto it = extra.find(std::string(name));
  return it == extra.end() ? null_value : *it;
}

void Activity::set(std::string_view name, Json value) {
  if (name == "type") {
    // A value that is not a string, such as a number, is stored as its printed text.
    type = value.is_string() ? value.get<std::string>() : zintra_core::pyfmt::str(value);
    return;
  }
  extra[std::string(name)] = std::move(value);
}

Activity Activity::from_json(const Json& value) {
  zintra_core::RecordReader r(value, "Activity", zintra_core::RecordReader::Extra::allow);
  Activity a;
  // A missing type reads as an empty string.
  a.type = r.optional<std::string>("type", "");
  r.finish();
  for (const auto& [key, field] : value.items())
    if (key != "type") a.extra[key] = field;
  return a;
}

Json Activity::to_json() const {
  Json j = Json::object();
  j["type"] = type;
  for (const auto& [key, value] : extra.items()) j[key] = value;
  return j;
}

std::string Activity::repr() const { return fields(*this).repr("Activity"); }
std::string Activity::str() const { return fields(*this).str(); }

}  // namespace zintra_ridizirad::schema
