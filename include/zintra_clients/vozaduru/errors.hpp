#pragma once
// The VozaDuru client layer's error classes (names in zintra_clients/errors/provider_errors.hpp).
//
// - A status reply of 400 or more: "vozaduru_sdk._core.errors.VozaDuruAPIStatusError" (500 and
//   above: "VozaDuruInternalServerError"), message "Error code: <status> - <body>", attributes
//   `status`, `body` (the parsed body, else its text) and `response`.
// - A transport failure while sending: "VozaDuruAPIConnectionError" ("VozaDuruAPITimeoutError"
//   for a timeout), the transport error kept as the cause.
// - A reply that is not an object, or has no "answers" object:
//   "VozaDuruAPIResponseValidationError", naming the field, never the value.
// The key is blanked out of every text and attribute.
#include "zintra_clients/provider/errors.hpp"

namespace zintra_clients::vozaduru {

const provider::ErrorFamily& error_family();

}  // namespace zintra_clients::vozaduru
