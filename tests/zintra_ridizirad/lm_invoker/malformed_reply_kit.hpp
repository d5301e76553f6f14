#pragma once
// Shared by the providers' malformed-reply tests: the wrong-typed replies, a retry policy that
// would retry what it may, and the check of the error a malformed reply must raise.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/retry/retry.hpp"

namespace zintra_ridizirad::lm_invoker::testing {

// A text planted in every malformed body: it must never appear in the error.
inline constexpr const char* kBodyCanary = "BODY-CANARY-7f3a";

struct MalformedCase {
  std::string name;
  std::string body;       // the value in the reply's place (or in its member's)
  std::string field;      // the member that holds `body`; "" for the whole reply
  std::string type_name;  // the Python type the message names
};

// The whole reply of each wrong type; with `member`, also that member as a text and a mapping
// inside an otherwise plausible object (`object_head` opens it: `{"id":"x",`).
inline std::vector<MalformedCase> malformed_cases(const std::string& member, const std::string& object_head) {
  const std::string canary = std::string("\"") + kBodyCanary + "\"";
  return {
      {"null body", "null", "", "NoneType"},
      {"number body", "42", "", "int"},
      {"text body", canary, "", "str"},
      {"list body", "[" + canary + "]", "", "list"},
      {member + " a text", object_head + "\"" + member + "\":" + canary + "}", member, "str"},
      {member + " a mapping", object_head + "\"" + member + "\":{\"x\":" + canary + "}}", member, "dict"},
  };
}

// Three retries without a wait: a retried malformed reply shows as a second request.
inline zintra_core::RetryConfig three_quick_retries() {
  zintra_core::RetryConfig retry;
  retry.max_retries = 3;
  retry.base_delay = 0.0;
  retry.max_delay = 0.01;
  retry.jitter = false;
  retry.timeout = 30.0;
  return retry;
}

// Runs `run`, which must raise the provider's invalid-response error `error_name` naming the
// case's field and type, never its body, and no connection failure.
inline void expect_invalid_response(const std::function<void()>& run, const MalformedCase& c, const std::string& error_name) {
  try {
    run();
  } catch (const zintra_core::exceptions::BaseError& e) {
    zintra_core::Json info = e.debug_info();
    info.erase("traceback");  // frames, not texts of the error
    const std::string text = std::string(e.what()) + " " + info.dump();
    EXPECT_NE(text.find(error_name), std::string::npos) << text;
    EXPECT_EQ(text.find("ConnectionError"), std::string::npos) << text;
    EXPECT_NE(text.find("Data returned by API invalid for expected schema"), std::string::npos) << text;
    EXPECT_NE(text.find(c.field.empty() ? "the reply" : "`" + c.field + "`"), std::string::npos) << text;
    EXPECT_NE(text.find("not " + c.type_name), std::string::npos) << text;
    EXPECT_EQ(text.find(kBodyCanary), std::string::npos) << "the body leaked: " << text;
    return;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
    return;
  }
  ADD_FAILURE() << "a malformed reply read as a success";
}

}  // namespace zintra_ridizirad::lm_invoker::testing
