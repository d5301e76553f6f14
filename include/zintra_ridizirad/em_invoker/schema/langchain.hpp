#pragma once
// The keys of the LangChain EM invoker: the construction arguments it sets on a model built from a
// class path, and LangChain's error code field. The values are LangChain's own names.
namespace zintra_ridizirad::em_invoker::langchain {

class Key {
 public:
  static constexpr const char* ERROR_CODE = "error_code";
  static constexpr const char* MAX_RETRIES = "max_retries";
  static constexpr const char* TIMEOUT = "timeout";
};

}  // namespace zintra_ridizirad::em_invoker::langchain
