/*
 * Converts a skill record to and from JSON and renders it as text. Input goes through a record
 * reader that demands id, provider and skill_type, while name and version may be missing. Both
 * text forms draw on one shared field list, so a new field has to be added there as well as in the
 * two JSON conversions.
 */
#include "zintra_ridizirad/schema/skill.hpp"

#include "record_support.hpp"

namespace zintra_ridizirad::schema {

using zintra_core::Json;

namespace {
detail::FieldTexts fields(const Skill& s) {
  detail::FieldTexts f;
  f.text("id", s.id).optional_text("name", s.name).text("provider", s.provider);
  f.text("skill_type", s.skill_type).optional_text("version", s.version).json("metadata", s.metadata);
  return f;
}
// An absent value is written as null, so the key stays in the output.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

Skill Skill::from_json(const Json& value) {
  zintra_core::RecordReader r(value, "Skill", zintra_core::RecordReader::Extra::ignore);
  Skill s;
  s.id = r.required<std::string>("id");
  s.name = r.optional<std::optional<std::string>>("name", std::nullopt);
  s.provider = r.required<std::string>("provider");
  s.skill_type = r.required<std::string>("skill_type");
  s.version = r.optional<std::optional<std::string>>("version", std::nullopt);
  s.metadata = detail::read_mapping(r, "metadata");
  r.finish();
  return s;
}

Json Skill::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = optional_json(name);
  j["provider"] = provider;
  j["skill_type"] = skill_type;
  j["version"] = optional_json(version);
  j["metadata"] = metadata;
  return j;
}

std::string Skill::repr() const { return fields(*this).repr("Skill"); }
std::string Skill::str() const { return fields(*this).str(); }

}  // namespace zintra_ridizirad::schema
