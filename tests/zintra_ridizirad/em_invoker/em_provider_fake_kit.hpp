#pragma once
// The hooks of check_em_provider_contract() for a provider tested against its loopback fake: the
// route is answered by the fake's own handler, except for requests scripted to fail (with the
// provider's retryable error of its wire form) or to come back one vector short.
//
//   FakeServer server;
//   check_em_provider_contract(contract_on_fake(server, {
//       .path = "/v1/embeddings", .answer = ..., .retryable_error = ..., .one_short = ...,
//       .input_count = [](const Json& body) { return body.at("input").size(); }}, {
//       .build = ..., .hyperparameter = "dimensions", .default_value = 6, .call_value = 4,
//       .provider_name = "openai"}));
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "em_invoker_test_kit.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace zintra_ridizirad::em_invoker::testing {

// "ErrorClass: message" of what `call` raises; a test failure (and "") when it raises nothing.
inline std::string failure_text(const std::function<void()>& call) {
  try {
    call();
  } catch (...) {
    auto described = zintra_core::exceptions::describe(std::current_exception());
    return described.class_name + ": " + described.message;
  }
  ADD_FAILURE() << "no error";
  return "";
}

// The invoker error each status of a provider's fake reaches the caller as.
struct StatusRow {
  int status;
  const char* error;  // the error's class name
};

// Each row's status, answered by the fake to the invoker `invoker_for(status)` builds, fails its
// invoke with the row's error, and the key is not in that error's text.
inline void expect_statuses(const std::vector<StatusRow>& rows,
                            const std::function<std::shared_ptr<BaseEMInvoker>(int status)>& invoker_for,
                            const std::string& key) {
  for (const StatusRow& row : rows) {
    SCOPED_TRACE(row.status);
    auto invoker = invoker_for(row.status);
    const std::string text = failure_text([&] { zintra_core::concurrency::syncify(invoker->invoke("a")); });
    EXPECT_TRUE(text.starts_with(std::string(row.error) + ": ")) << text;
    EXPECT_EQ(text.find(key), std::string::npos) << text;
  }
}

// A tiny PNG attachment ("pixel.png": the signature and the start of its header).
inline std::shared_ptr<schema::Attachment> png() {
  return std::make_shared<schema::Attachment>(
      schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), std::string("pixel.png")));
}

struct FakeEmbeddingRoute {
  std::string method = "POST";
  std::string path;
  // The fake's normal answer, and the same with one vector fewer.
  zintra_test_support::Handler answer;
  zintra_test_support::Handler one_short;
  // An answer the provider's error strategy takes as retryable (its 429, say).
  zintra_test_support::Reply retryable_error;
  // The number of inputs a request body carried.
  std::function<std::size_t(const zintra_core::Json&)> input_count;
};

// A contract's `build`: the invoker made from `options` with the contract's common options.
template <class Invoker>
std::function<std::shared_ptr<BaseEMInvoker>(EMInvokerOptions)> build_with(typename Invoker::Options options) {
  return [options](EMInvokerOptions common) -> std::shared_ptr<BaseEMInvoker> {
    auto made = options;
    made.common = std::move(common);
    return Invoker::create(std::move(made));
  };
}

// An invoker with its protected client() open to the tests.
template <class Invoker>
class WithOpenClient : public Invoker {
 public:
  using Invoker::Invoker;
  using Invoker::client;
  static std::shared_ptr<WithOpenClient> create(typename Invoker::Options options) {
    return Invoker::template make<WithOpenClient>(std::move(options));
  }
};

// `contract` brings build, the hyperparameter and its values and the provider's name; the
// scripting and reading hooks are filled in from `route` on `server`, which must outlive the check.
inline EMProviderContract contract_on_fake(zintra_test_support::FakeServer& server, FakeEmbeddingRoute route,
                                           EMProviderContract contract) {
  enum class Next { fail, short_reply };
  struct Script {
    std::mutex mutex;
    std::deque<Next> next;
  };
  auto script = std::make_shared<Script>();
  server.on(route.method, route.path,
            [script, answer = route.answer, one_short = route.one_short,
             error = route.retryable_error](const zintra_test_support::RecordedRequest& request) {
              std::optional<Next> next;
              {
                std::lock_guard lock(script->mutex);
                if (!script->next.empty()) {
                  next = script->next.front();
                  script->next.pop_front();
                }
              }
              if (next == Next::fail) return error;
              if (next == Next::short_reply) return one_short(request);
              return answer(request);
            });
  contract.fail_next = [script] {
    std::lock_guard lock(script->mutex);
    script->next.push_back(Next::fail);
  };
  contract.answer_next_short = [script] {
    std::lock_guard lock(script->mutex);
    script->next.push_back(Next::short_reply);
  };
  contract.requests = [&server, method = route.method, path = route.path] {
    std::vector<zintra_core::Json> bodies;
    for (const auto& request : server.requests_to(method, path))
      bodies.push_back(request.json ? *request.json : zintra_core::Json());
    return bodies;
  };
  contract.input_count = std::move(route.input_count);
  return contract;
}

}  // namespace zintra_ridizirad::em_invoker::testing
