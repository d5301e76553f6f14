#pragma once
// The keys shared by the decision invokers that use the VozaDuru client layer: client keywords,
// request options and response fields. Only those invokers include this header.

namespace zintra_ridizirad::dm_invoker::vozaduru_schema {

// Keys of VozaDuru decision requests and responses.
struct Key {
  static constexpr const char* API_KEY = "api_key";
  static constexpr const char* BASE_URL = "base_url";
  static constexpr const char* EXTRA_BODY = "extra_body";
  static constexpr const char* EXTRA_HEADERS = "extra_headers";
  static constexpr const char* HTTP_CLIENT = "http_client";
  static constexpr const char* INPUT_TOKENS = "input_tokens";
  static constexpr const char* IS_BYOK = "is_byok";
  static constexpr const char* MODEL = "model";
  static constexpr const char* OUTPUT_TOKENS = "output_tokens";
  static constexpr const char* PROVIDER = "provider";
  static constexpr const char* RETRY = "retry";
  static constexpr const char* TIMEOUT = "timeout";
  static constexpr const char* USAGE = "usage";
};

}  // namespace zintra_ridizirad::dm_invoker::vozaduru_schema
