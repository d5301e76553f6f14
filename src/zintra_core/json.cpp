#include "zintra_core/json.hpp"

#include <utility>

namespace zintra_core {

Json json_object() { return Json::object(); }
Json json_array() { return Json::array(); }

ObjectJson::ObjectJson() : Json(Json::object()) {}
ObjectJson::ObjectJson(const Json& value) : Json(value) {}
ObjectJson::ObjectJson(Json&& value) noexcept : Json(std::move(value)) {}
ObjectJson::ObjectJson(std::nullptr_t) : Json(nullptr) {}
ObjectJson::ObjectJson(Json::initializer_list_t init) : Json(init) {}
ObjectJson::ObjectJson(const ObjectJson& other) = default;
ObjectJson::ObjectJson(ObjectJson&& other) noexcept = default;
ObjectJson& ObjectJson::operator=(const ObjectJson& other) = default;
ObjectJson& ObjectJson::operator=(ObjectJson&& other) noexcept = default;
ObjectJson::~ObjectJson() = default;

}  // namespace zintra_core

void nlohmann::adl_serializer<zintra_core::ObjectJson>::to_json(zintra_core::Json& json,
                                                               const zintra_core::ObjectJson& value) {
  json = static_cast<const zintra_core::Json&>(value);
}
void nlohmann::adl_serializer<zintra_core::ObjectJson>::to_json(zintra_core::Json& json,
                                                               zintra_core::ObjectJson&& value) {
  json = static_cast<zintra_core::Json&&>(std::move(value));
}
void nlohmann::adl_serializer<zintra_core::ObjectJson>::from_json(const zintra_core::Json& json,
                                                                 zintra_core::ObjectJson& value) {
  value = json;
}
