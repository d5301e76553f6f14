/*
 * Defines ObjectJson, a Json that starts as an empty object instead of null, and the helpers that
 * move values between it and plain Json.
 */
#include "zintra_core/json.hpp"

#include <utility>

namespace zintra_core {

Json json_object() { return Json::object(); }
Json json_array() { return Json::array(); }

ObjectJson::ObjectJson() : Json(Json::object()) {}
ObjectJson::ObjectJson(const Json& value) : Json(value) {}
ObjectJson::ObjectJson(Json&& value) noexcept : Json(std::move(value)) {}
// An explicit nullptr still gives null; only default construction gives {}.
ObjectJson::ObjectJson(std::nullptr_t) : Json(nullptr) {}
ObjectJson::ObjectJson(Json::initializer_list_t init) : Json(init) {}
ObjectJson::ObjectJson(const ObjectJson& other) = default;
ObjectJson::ObjectJson(ObjectJson&& other) noexcept = default;
ObjectJson& ObjectJson::operator=(const ObjectJson& other) = default;
ObjectJson& ObjectJson::operator=(ObjectJson&& other) noexcept = default;
ObjectJson::~ObjectJson() = default;

}  // namespace zintra_core

namespace zintra_core::detail {

// The casts to the Json base select Json's own assignment, so the value is copied or moved without
// another ObjectJson conversion.
void assign_object_json(Json& json, const ObjectJson& value) { json = static_cast<const Json&>(value); }
void assign_object_json(Json& json, ObjectJson&& value) { json = static_cast<Json&&>(std::move(value)); }
void assign_from_json(ObjectJson& value, const Json& json) { value = json; }

}  // namespace zintra_core::detail
