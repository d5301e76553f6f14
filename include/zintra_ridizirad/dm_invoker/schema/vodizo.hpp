#pragma once
// The keys of VodIzoDMInvoker's backend configuration and output metadata. Only the VodIzo
// decision invoker includes this header.

namespace zintra_ridizirad::dm_invoker::vodizo_schema {

// Keys of the VodIzo backend configuration and metadata.
struct Key {
  static constexpr const char* API_KEY = "api_key";
  static constexpr const char* BASE_URL = "base_url";
  static constexpr const char* LEVEL = "level";
  static constexpr const char* MODEL = "model";
};

}  // namespace zintra_ridizirad::dm_invoker::vodizo_schema
