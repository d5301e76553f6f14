/*
 * Turns what a client call did into plain values that a test can compare: a raised error into an
 * object or text, a recorded request into JSON. expect_sdk_parity() ties the parts together: it
 * runs each call, takes the requests the server logged since the call before, passes them through
 * a describe function and compares them with the recording that sdk_requests() loads. It relies on
 * the order of the server's log, so the calls run one after another.
 */
#include "support/client_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/test_data.hpp"

namespace zintra_test_support::client_layer {

// An exception of any other type is not caught here and ends the test with its own message.
ExternalError error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ExternalError& e) {
    return e;
  }
  // ADD_FAILURE does not leave the function, so a placeholder error follows for the caller to
  // inspect.
  ADD_FAILURE() << "expected an ExternalError";
  return ExternalError("none", "");
}

std::string cause_name(const ExternalError& e) {
  try {
    // An exception_ptr can only be examined by rethrowing it, so the handlers below do the type
    // test.
    if (e.cause()) std::rethrow_exception(e.cause());
  } catch (const ExternalError& cause) {
    return cause.qualified_name();
  } catch (...) {
    return "other";
  }
  return "none";
}

Json sdk_requests(std::string_view layer) {
  std::ifstream in(test_data_path(std::string(layer) + "/sdk_requests.json"));
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

Json describe_request(const RecordedRequest& r, const std::vector<std::string>& headers) {
  Json query = Json::array();
  for (const auto& [name, value] : r.query_params) query.push_back({name, value});
  Json content_type = nullptr;
  // Without a ';' find() gives npos and substr() keeps the whole value; "multipart/form-data;
  // boundary=x" is cut to "multipart/form-data".
  if (auto ct = r.header("content-type")) content_type = ct->substr(0, ct->find(';'));
  Json named = Json::object();
  for (const std::string& name : headers) named[name] = r.header(name) ? Json(*r.header(name)) : Json(nullptr);
  Json out = {{"method", r.method}, {"path", r.path}, {"query", query}, {"content_type", content_type}, {"headers", named}};
  if (content_type == "application/json") {
    std::vector<std::string> keys;
    for (auto it = r.json->begin(); it != r.json->end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    out["json_keys"] = keys;
  }
  if (content_type == "multipart/form-data") {
    Json names = Json::array();
    for (const auto& part : r.parts) names.push_back(part.name);
    out["multipart_parts"] = names;
  }
  return out;
}

Json describe_request_with_body(const RecordedRequest& r) {
  Json query = Json::array();
  for (const auto& [name, value] : r.query_params) query.push_back(Json::array({name, value}));
  const auto content_type = r.header("content-type");
  return Json{{"method", r.method},
              {"path", r.path},
              {"query", std::move(query)},
              {"content_type", content_type ? Json(content_type->substr(0, content_type->find(';'))) : Json(nullptr)},
              {"headers", {{"authorization", r.header("authorization") ? Json(*r.header("authorization")) : Json(nullptr)}}},
              {"json_text", r.body}};
}

// An error whose what() is empty looks the same as no error at all.
std::string failure_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

void expect_sdk_parity(const FakeServer& server, const Json& fixture, const LabelledCalls& calls,
                       const std::function<Json(const RecordedRequest&)>& describe) {
  // Equal sizes plus the label check in the loop cover both directions, provided the labels in
  // `calls` are distinct. A failed ASSERT leaves only this function, not the test that called it.
  ASSERT_EQ(fixture.size(), calls.size()) << "a call of the fixture has no C++ counterpart here, or the reverse";
  // Starting at the current count leaves out requests that the test sent earlier.
  std::size_t seen = server.request_count();
  for (const auto& [label, call] : calls) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(fixture.contains(label));
    call();
    auto log = server.requests();
    Json ours = Json::array();
    // With 2 requests logged before and 2 sent by this call, entries 2 and 3 are compared and
    // `seen` becomes 4. A request sent only after call() returned would count towards the next
    // label.
    for (std::size_t i = seen; i < log.size(); ++i) ours.push_back(describe(log[i]));
    seen = log.size();
    EXPECT_EQ(ours, fixture[label]) << "ours: " << ours.dump(1) << "\nSDK's: " << fixture[label].dump(1);
  }
}

}  // namespace zintra_test_support::client_layer
