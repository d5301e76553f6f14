#pragma once
// Defines valid keys in Google: the client parameters of the Google EM invoker. The namespace is
// `em_invoker::google_schema`: an `em_invoker::schema` would hide the data model's `schema` inside
// `em_invoker`.

namespace zintra_ridizirad::em_invoker::google_schema {

struct Key {
  static constexpr const char* API_KEY = "api_key";
  static constexpr const char* CREDENTIALS = "credentials";
  static constexpr const char* HTTP_OPTIONS = "http_options";
  static constexpr const char* LOCATION = "location";
  static constexpr const char* PROJECT = "project";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* VERTEXAI = "vertexai";
};

}  // namespace zintra_ridizirad::em_invoker::google_schema
