#pragma once
// The canary check: a unique text is planted wherever a secret can stand (URL user information,
// queries, headers, bodies, proxy URLs, secret fields, configuration mappings, model ids, OAuth
// credentials), every text the library produces for those inputs is collected (messages, str(),
// class names, debug information, attributes, validation inputs, causes at any depth, every log
// record at debug level), and none may hold the canary.
//
// A layer adds its inputs with a file of its own in this folder:
//
//   const RegisterCanaryScenarios kMyLayer({
//       {"my layer: a refused request", [](TextCollector& out) {
//          out.expect_error("send", [&] { ... code that fails with the canary in its input ... });
//          out.text("repr", thing.repr());
//        }},
//   });
//
// Each scenario runs with log records captured at debug level and every span recorded; it must
// leave at least one text.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/json.hpp"

namespace zintra_ridizirad::observability {
struct SpanData;
}

namespace zintra_secrets_test {

// Lower case and digits only, so that a lower-cased echo (a URL scheme, a host) is found too.
inline constexpr std::string_view CANARY = "zqcanary7x";

// `CANARY` inside a text: canary("https://u:", "@host") is "https://u:zqcanary7x@host".
inline std::string canary(std::string_view before = "", std::string_view after = "") {
  return std::string(before) + std::string(CANARY) + std::string(after);
}

class TextCollector {
 public:
  // One text, labelled with where it came from.
  void text(std::string where, std::string_view text);
  // A JSON value's dump.
  void json(std::string where, const zintra_core::Json& value);
  // Everything an error shows: what(), str(), class name, debug information, attributes,
  // validation details, members of a group, and its causes.
  void error(std::string where, const std::exception_ptr& error);
  // Everything finished spans show: names, status, attributes, events and their attributes.
  void spans(const std::vector<zintra_ridizirad::observability::SpanData>& spans);
  // Runs `f`; collects its error when it throws.
  void call(std::string where, const std::function<void()>& f);
  // Runs `f`, which must throw; collects the error.
  void expect_error(std::string where, const std::function<void()>& f);

  const std::vector<std::pair<std::string, std::string>>& texts() const { return texts_; }

 private:
  void error_at_depth(const std::string& where, const std::exception_ptr& error, int depth);
  std::vector<std::pair<std::string, std::string>> texts_;
};

struct CanaryScenario {
  std::string name;
  std::function<void(TextCollector&)> run;
};

std::vector<CanaryScenario>& canary_scenarios();

struct RegisterCanaryScenarios {
  explicit RegisterCanaryScenarios(std::vector<CanaryScenario> scenarios);
};

}  // namespace zintra_secrets_test
