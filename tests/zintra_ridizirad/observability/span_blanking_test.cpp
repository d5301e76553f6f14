// The library's spans blank every known secret before the host's span sees a text.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_ridizirad/observability/recording.hpp"
#include "zintra_ridizirad/observability/trace_api.hpp"

namespace zintra_ridizirad::observability {
namespace {

// Random-looking enough not to occur in span names, keys or log text by chance, so finding it
// means that it came through.
const std::string kSecret = "span-s3cret-never-shown";

// Joins every text of a finished span into one string: name, status, and the keys and values of
// attributes and events. A text field added to SpanData has to be added here too, or the test
// would not look at it.
std::string everything(const SpanData& span) {
  std::string out = span.name + "\n" + span.status_description + "\n";
  for (const auto& [key, value] : span.attributes) out += key + "=" + value.to_json().dump() + "\n";
  for (const auto& event : span.events) {
    out += event.name + "\n";
    for (const auto& [key, value] : event.attributes) out += key + "=" + value.to_json().dump() + "\n";
  }
  return out;
}

TEST(SpanBlanking, EveryTextASpanTakesIsBlanked) {
  struct Row {
    std::string name;
    std::function<void(Tracer&)> record;
  };
  // The secret sits inside a longer message, so blanking has to work on part of a text and not
  // only on exact matches.
  const std::string echo = "denied: Bearer " + kSecret;
  // The spans must be finished before they reach the exporter. In the first row s ends with the
  // lambda; in most others the scope is a temporary that ends with the statement, after the call
  // on its span.
  const std::vector<Row> rows = {
      {"name and starting attributes", [&](Tracer& t) { auto s = t.start_as_current_span(echo, SpanKind::CLIENT, {{echo, echo}}); }},
      {"an attribute", [&](Tracer& t) { t.start_as_current_span("s").span().set_attribute("reason", echo); }},
      {"an attribute's key", [&](Tracer& t) { t.start_as_current_span("s").span().set_attribute(echo, 1); }},
      {"an event", [&](Tracer& t) { t.start_as_current_span("s").span().add_event(echo, {{"detail", echo}}); }},
      {"the status", [&](Tracer& t) { t.start_as_current_span("s").span().set_status(StatusCode::ERROR, echo); }},
      {"an exception event of a foreign error", [&](Tracer& t) {
         t.start_as_current_span("s").span().record_exception(std::make_exception_ptr(std::runtime_error(echo)));
       }},
      {"the current span of the task", [&](Tracer& t) {
         // Needs a named scope: a temporary would already have ended the span before
         // get_current_span is called.
         auto scope = t.start_as_current_span("s");
         get_current_span()->set_attribute("reason", echo);
       }},
  };
  // The rows pass the plain string, not this object. Building it is the only thing in the test
  // that marks the text as a secret.
  const zintra_core::SecretStr held(kSecret);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new exporter and provider per row, so each row sees exactly its own span.
    auto exporter = std::make_shared<InMemorySpanExporter>();
    set_tracer_provider(std::make_shared<RecordingTracerProvider>(exporter));
    row.record(*get_tracer_provider()->get_tracer("test", "1"));
    // Reset before the assertions, because a failing ASSERT leaves the function and would
    // otherwise leave this provider in place for later tests.
    set_tracer_provider(nullptr);
    const auto spans = exporter->finished_spans();
    ASSERT_EQ(spans.size(), 1u);
    const std::string shown = everything(spans[0]);
    EXPECT_EQ(shown.find(kSecret), std::string::npos) << shown;
    // Looking for the mask as well shows that the text was recorded and blanked, not simply lost.
    EXPECT_NE(shown.find("**********"), std::string::npos) << shown;
  }
}

// The host keeps reading its own spans: the parent it is handed, and `host_span` of the current one.
TEST(SpanBlanking, TheHostSeesItsOwnSpans) {
  auto exporter = std::make_shared<InMemorySpanExporter>();
  set_tracer_provider(std::make_shared<RecordingTracerProvider>(exporter));
  {
    auto tracer = get_tracer_provider()->get_tracer("test", "1");
    auto outer = tracer->start_as_current_span("outer");
    // The current span is the library's blanking wrapper; host_span gives the span of the host's
    // provider underneath it, which is a RecordingSpan here.
    EXPECT_NE(dynamic_cast<RecordingSpan*>(host_span(get_current_span()).get()), nullptr);
    auto inner = tracer->start_as_current_span("inner");
    EXPECT_EQ(get_current_span(), inner.span_ptr());
  }
  set_tracer_provider(nullptr);
  // Scopes end in reverse order of declaration, so inner finishes first: spans[0] is inner and
  // spans[1] is outer.
  const auto spans = exporter->finished_spans();
  ASSERT_EQ(spans.size(), 2u);
  ASSERT_TRUE(spans[0].parent.has_value());
  // The parent must be the host span's own context, or the host could not link the two spans.
  EXPECT_EQ(*spans[0].parent, spans[1].context);
}

}  // namespace
}  // namespace zintra_ridizirad::observability
