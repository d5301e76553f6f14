#include "canary.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/observability/recording.hpp"
#include "zintra_ridizirad/observability/trace_api.hpp"

namespace zintra_secrets_test {

using zintra_core::Json;

void TextCollector::text(std::string where, std::string_view text) { texts_.emplace_back(std::move(where), text); }

void TextCollector::json(std::string where, const Json& value) {
  text(std::move(where), value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void TextCollector::error(std::string where, const std::exception_ptr& error) { error_at_depth(where, error, 0); }

void TextCollector::error_at_depth(const std::string& where, const std::exception_ptr& error, int depth) {
  if (!error || depth > 16) return;
  try {
    std::rethrow_exception(error);
  } catch (const zintra_core::Exception& e) {
    text(where + ".what", e.what());
    text(where + ".str", e.str());
    text(where + ".class_name", e.class_name());
    if (const auto* base = dynamic_cast<const zintra_core::BaseError*>(&e)) {
      json(where + ".debug_info", base->debug_info());
      json(where + ".recovery", base->recovery());
    }
    if (const auto* external = dynamic_cast<const zintra_core::ExternalError*>(&e)) {
      text(where + ".qualified_name", external->qualified_name());
      json(where + ".attributes", external->attributes());
    }
    if (const auto* validation = dynamic_cast<const zintra_core::ValidationError*>(&e)) {
      for (const auto& detail : validation->errors()) {
        json(where + ".errors.loc", detail.loc);
        text(where + ".errors.msg", detail.msg);
        json(where + ".errors.input", detail.input);
      }
    }
    if (const auto* group = dynamic_cast<const zintra_core::ErrorGroup*>(&e)) {
      for (const auto& member : group->errors()) error_at_depth(where + ".member", member, depth + 1);
    }
    error_at_depth(where + ".cause", e.cause(), depth + 1);
  } catch (const std::exception& e) {
    text(where + ".what", e.what());
  }
}

void TextCollector::call(std::string where, const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    error(where, std::current_exception());
  }
}

void TextCollector::expect_error(std::string where, const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    error(where, std::current_exception());
    return;
  }
  ADD_FAILURE() << where << ": no error";
}

void TextCollector::spans(const std::vector<zintra_ridizirad::observability::SpanData>& spans) {
  for (const auto& span : spans) {
    text("span.name", span.name);
    text("span.status", span.status_description);
    for (const auto& [key, value] : span.attributes) json("span.attribute " + key, value.to_json());
    for (const auto& event : span.events) {
      text("span.event", event.name);
      for (const auto& [key, value] : event.attributes) json("span.event.attribute " + key, value.to_json());
    }
  }
}

std::vector<CanaryScenario>& canary_scenarios() {
  static std::vector<CanaryScenario> scenarios;
  return scenarios;
}

RegisterCanaryScenarios::RegisterCanaryScenarios(std::vector<CanaryScenario> scenarios) {
  for (auto& s : scenarios) canary_scenarios().push_back(std::move(s));
}

namespace {

using zintra_core::LoggerManager;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Runs a scenario at debug level, with every span recorded, and returns every text it produced:
// log records and spans (names, status, attributes, events) included. A scenario that installs a
// tracer provider of its own reads its spans itself.
TextCollector run_scenario(const CanaryScenario& scenario) {
  namespace observability = zintra_ridizirad::observability;
  TextCollector out;
  const Level before = LoggerManager::level();
  LoggerManager::set_level(Level::debug);
  auto exporter = std::make_shared<observability::InMemorySpanExporter>();
  observability::set_tracer_provider(std::make_shared<observability::RecordingTracerProvider>(exporter));
  {
    LogCapture capture;
    out.call("scenario", [&] { scenario.run(out); });
    for (const auto& record : capture.records()) out.text("log " + record.logger, record.text);
  }
  observability::set_tracer_provider(nullptr);
  out.spans(exporter->finished_spans());
  LoggerManager::set_level(before);
  return out;
}

std::vector<std::string> leaks(const TextCollector& collected) {
  std::vector<std::string> out;
  for (const auto& [where, text] : collected.texts())
    if (ascii_lower(text).find(CANARY) != std::string::npos) out.push_back(where + ": " + text);
  return out;
}

TEST(NoSecretInAnyText, EveryScenarioIsFreeOfTheCanary) {
  ASSERT_FALSE(canary_scenarios().empty());
  for (const auto& scenario : canary_scenarios()) {
    SCOPED_TRACE(scenario.name);
    TextCollector collected = run_scenario(scenario);
    EXPECT_FALSE(collected.texts().empty()) << "the scenario produced no text to check";
    for (const auto& leak : leaks(collected)) ADD_FAILURE() << leak;
  }
}

// The net itself: a canary anywhere an error can hold one (a cause's message, debug information,
// an attribute, a validation input, a log record) is found.
TEST(NoSecretInAnyText, TheCollectorFindsACanaryWhereverItHides) {
  struct Case {
    std::string name;
    std::function<void(TextCollector&)> run;
  };
  const std::vector<Case> cases = {
      {"cause", [](TextCollector& out) {
         zintra_core::ValueError outer("outer");
         outer.set_cause(std::make_exception_ptr(zintra_core::ValueError(canary("inner "))));
         out.error("e", std::make_exception_ptr(outer));
       }},
      {"debug information", [](TextCollector& out) {
         out.error("e", std::make_exception_ptr(zintra_core::BaseError("m", Json{{"k", canary()}})));
       }},
      {"attribute", [](TextCollector& out) {
         out.error("e", std::make_exception_ptr(zintra_core::ExternalError("x.Error", "m", Json{{"a", {canary()}}})));
       }},
      {"log record", [](TextCollector&) {
         LoggerManager().get_logger("canary.self_test").debug(canary("a debug line "));
       }},
      {"span status", [](TextCollector&) {
         auto scope = zintra_ridizirad::observability::get_tracer_provider()->get_tracer("canary", "1")->start_as_current_span("s");
         scope.span().set_status(zintra_ridizirad::observability::StatusCode::ERROR, canary("failed "));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(leaks(run_scenario({c.name, c.run})).empty());
  }
}

}  // namespace
}  // namespace zintra_secrets_test
