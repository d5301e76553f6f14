// EMInvokerEmbeddings: what each operation hands to the invoker (texts, URL attachments, decoded
// base64 attachments), the input checks, the options passed through, the logger's name and the
// blocking forms.
#include "zintra_core/testing/allow_loopback.hpp"
#include "zintra_ridizirad/em_invoker/langchain/em_invoker_embeddings.hpp"

#include <gtest/gtest.h>

#include "../em_invoker_test_kit.hpp"
#include "support/fake_server.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/validation.hpp"
#include "zintra_ridizirad/em_invoker/langchain/package.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"
#include "zintra_ridizirad/schema/url_attachment.hpp"

namespace zintra_ridizirad::em_invoker::testing {
namespace {

namespace zc = zintra_core::concurrency;
using observability::AttributeValue;
using schema::AttachmentType;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using zintra_test_support::FakeServer;
using zintra_test_support::Reply;

// The length is given because the literal contains NUL bytes: built from the pointer alone, the
// string would end at the first of them, after 8 bytes. Changing the literal means counting the
// length again.
const std::string kAdapterPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 26);
const std::string kAdapterPdf = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
// A valid URL whose server refuses the connection, with a query and a fragment to redact.
const std::string kClosedPortUrl = "http://127.0.0.1:1/doc.txt?token=secret-token#part";

// An invoker that embeds every kind of content and answers {position, 1.0} per entry.
std::shared_ptr<ScriptedEMInvoker> echo_invoker() {
  // Works on a copy of the scripted class info and widens it to four attachment types, so that a
  // batch with a converted attachment is not turned down by the invoker and the tests see what the
  // adapter handed over.
  EMInvokerClassInfo info = ScriptedEMInvoker::scripted_info();
  info.supported_attachments = {AttachmentType::AUDIO, AttachmentType::DOCUMENT, AttachmentType::IMAGE,
                                AttachmentType::VIDEO};
  return ScriptedEMInvoker::create({.info = std::move(info), .echo = true});
}

// What one batch entry was: "text:<t>", "url:<url>" or "attachment:<mime type>".
std::string describe_entry(const std::variant<EMContent, Json>& entry) {
  // Expects the EMContent side of the variant; an entry held as Json makes `std::get` throw and
  // fails the test.
  const auto& content = std::get<EMContent>(entry);
  if (const auto* text = std::get_if<std::string>(&content)) return "text:" + *text;
  const auto& attachment = std::get<std::shared_ptr<schema::Attachment>>(content);
  // Has to come before the general case, because a URLAttachment is an Attachment too and would
  // otherwise be described by its MIME type.
  if (const auto* url = dynamic_cast<const schema::URLAttachment*>(attachment.get())) return "url:" + *url->url;
  return "attachment:" + attachment->mime_type;
}

// Describes the single batch an invoker has received. It expects exactly one attempt, so the
// caller needs a fresh invoker for each embedding call it wants described.
std::vector<std::string> describe_batch(const ScriptedEMInvoker& invoker) {
  const auto attempts = invoker.attempts();
  EXPECT_EQ(attempts.size(), 1u) << "one invoke per call";
  std::vector<std::string> out;
  // The expectation above does not stop the function, so this guard keeps `back()` from being
  // called on an empty list.
  if (attempts.empty()) return out;
  for (const auto& entry : attempts.back().batch) out.push_back(describe_entry(entry));
  return out;
}

// The loopback permission is declared before the server, so it is in force first and is withdrawn
// last. The tests need it because their URLs point at this machine.
class EmbeddingsAdapter : public ::testing::Test {
 protected:
  zintra_core::utils::AllowLoopbackForTests loopback_;
  FakeServer server_;
};

// Runs each combination of the two flags through both the async and the blocking form. The
// invoker's recorded batch shows how each text was handed over, and the log shows whether a failed
// URL was reported.
TEST_F(EmbeddingsAdapter, PreparationTable) {
  // Only HEAD is routed, so the conversion of this URL has to manage with the headers and cannot
  // rely on fetching the body.
  server_.on("HEAD", "/archive.zip", {Reply::text("", 200, "application/zip")});
  const std::string zip_url = server_.url("/archive.zip");
  const std::string png64 = zintra_core::text::base64_encode(kAdapterPng);
  const std::string pdf64 = zintra_core::text::base64_encode(kAdapterPdf);
  struct Case {
    const char* name;
    bool use_base64;
    bool use_url;
    std::vector<std::string> texts;
    std::vector<std::string> expected;
    // Info lines of the adapter expected (each holds the redacted URL).
    std::size_t url_failures = 0;
  };
  // With both flags on, the URL step comes first. A PNG in base64 is no URL, so it moves on to
  // decoding and becomes "attachment:image/png". A URL that cannot be reached stays text and skips
  // decoding, with one log line. A PDF in base64 is left as its original string even with
  // `use_base64` on.
  const std::vector<Case> cases = {
      {"both flags off: URL and base64 stay texts", false, false, {zip_url, png64},
       {"text:" + zip_url, "text:" + png64}},
      {"use_url: refused connection goes as text", false, true, {kClosedPortUrl}, {"text:" + kClosedPortUrl}, 1},
      {"use_url: any type becomes a URLAttachment", false, true, {zip_url, "plain words"},
       {"url:" + zip_url, "text:plain words"}},
      {"use_url: base64 is not tried without use_base64", false, true, {png64}, {"text:" + png64}},
      {"both: a failed URL never reaches the base64 step", true, true, {kClosedPortUrl}, {"text:" + kClosedPortUrl}, 1},
      {"both: a non-URL is tried as base64", true, true, {png64, zip_url}, {"attachment:image/png", "url:" + zip_url}},
      {"use_base64: a sentence stays text", true, false, {"a sentence with blanks"}, {"text:a sentence with blanks"}},
      {"use_base64: PNG becomes an attachment", true, false, {png64}, {"attachment:image/png"}},
      {"use_base64: PDF stays the base64 string", true, false, {pdf64}, {"text:" + pdf64}},
      {"use_base64: a URL stays text", true, false, {zip_url}, {"text:" + zip_url}},
      {"empty list", true, true, {}, {}},
  };
  for (const auto& c : cases) {
    for (const bool blocking : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (blocking ? " (blocking)" : " (async)"));
      // The capture and the invoker are both made anew for each run, so log lines and attempts of
      // an earlier case cannot leak into the counts below.
      LogCapture log;
      auto invoker = echo_invoker();
      EMInvokerEmbeddings embeddings(invoker, c.use_base64, c.use_url);
      const auto vectors = blocking ? embeddings.embed_documents(c.texts)
                                    : zc::syncify(embeddings.aembed_documents(c.texts));
      // Holds for the empty list as well: no vectors come back, yet `describe_batch` still expects
      // one invoke with an empty batch.
      EXPECT_EQ(vectors.size(), c.texts.size());
      EXPECT_EQ(describe_batch(*invoker), c.expected);
      std::vector<std::string> lines;
      for (const auto& record : log.records())
        if (record.logger == "EMInvokerEmbeddings") lines.push_back(record.text);
      // Stops the test on a wrong count. With no failures expected, the loop over the lines has
      // nothing to check, so this is also what catches an unwanted log line.
      ASSERT_EQ(lines.size(), c.url_failures);
      for (const auto& line : lines) {
        EXPECT_TRUE(line.starts_with("Failed to convert `http://127.0.0.1:1/doc.txt` to URLAttachment. Convert to plain "
                                     "text. Error: "))
            << line;
        // The URL's query and fragment must be missing from the whole line, including the error
        // text after "Error: ", which might quote the URL again.
        EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
        EXPECT_EQ(line.find("#part"), std::string::npos) << line;
      }
      // A refused URL is an ordinary fallback to plain text, so whatever the adapter logs must
      // stay at info level.
      for (const auto& record : log.records()) {
        if (record.logger == "EMInvokerEmbeddings") {
          EXPECT_EQ(record.level, Level::info);
        }
      }
    }
  }
}

// A query is embedded as a batch of one text, and the first vector of the result is returned. The
// recorded batches confirm that both forms send exactly one entry.
TEST_F(EmbeddingsAdapter, QueriesReturnElementZero) {
  auto invoker = echo_invoker();
  EMInvokerEmbeddings embeddings(invoker);
  // The echo answers {position, 1.0}: element 0 of a one-element list.
  EXPECT_EQ(embeddings.embed_query(""), (Vector{0.0, 1.0}));
  EXPECT_EQ(zc::syncify(embeddings.aembed_query("")), (Vector{0.0, 1.0}));
  const auto attempts = invoker->attempts();
  ASSERT_EQ(attempts.size(), 2u);
  for (const auto& attempt : attempts) EXPECT_EQ(attempt.batch, (EMBatch{EMContent(std::string())}));
  // The async and blocking forms give equal results.
  const std::vector<std::string> texts = {"one", "two", "three"};
  // For three texts the echo gives {0, 1}, {1, 1} and {2, 1}. Positions start again with each
  // call, which is why two separate calls can be compared directly.
  EXPECT_EQ(embeddings.embed_documents(texts), zc::syncify(embeddings.aembed_documents(texts)));
  // Through the LangChain interface.
  langchain_core::Embeddings& as_langchain = embeddings;
  // Calls through the base class reference, so the overrides of the LangChain interface are
  // exercised and not just the adapter's own overloads.
  EXPECT_EQ(as_langchain.embed_documents(texts), zc::syncify(as_langchain.aembed_documents(texts)));
  EXPECT_EQ(as_langchain.embed_query("q"), zc::syncify(as_langchain.aembed_query("q")));
}

// Covers the checks for values that arrive as JSON, where the C++ types cannot rule out a wrong
// kind. The messages use Python's type names, such as "NoneType" and "dict".
TEST_F(EmbeddingsAdapter, JsonInputChecks) {
  // Turns a refusal into its text and a pass into an empty string, so a single comparison serves
  // both outcomes. Any other exception type escapes and fails the test.
  const auto message_of = [](const std::function<void()>& run) -> std::string {
    try {
      run();
    } catch (const exceptions::RidiziradValueError& error) {
      return error.what();
    }
    return "";
  };
  const std::string single = "Expected a single string input. Pass a single string and retry.";
  const std::string list = "Expected a list of strings. Pass a list of strings and retry.";
  struct Case {
    Json value;
    bool as_list;
    std::string expected;
  };
  // Types are listed once each, in the order they first appear: "str", 1, 2, 1.5 reports "int,
  // float", with the second integer adding nothing. An empty list has no wrong element and passes.
  const std::vector<Case> cases = {
      {Json::array({"only"}), false, single},
      {Json(3), false, single},
      {Json(""), false, ""},
      {Json("text"), true, list},
      {Json{{"a", "b"}}, true, list},
      {Json::array({"str", 1, 2, 1.5}), true,
       "All elements in the input list must be strings. Invalid types found: int, float. Pass only strings and retry."},
      {Json::array({true, nullptr, Json::object(), Json::array(), "x"}), true,
       "All elements in the input list must be strings. Invalid types found: bool, NoneType, dict, list. Pass only "
       "strings and retry."},
      {Json::array(), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(message_of([&] {
                if (c.as_list) {
                  EMInvokerEmbeddings::validate_list_input(c.value);
                } else {
                  EMInvokerEmbeddings::validate_string_input(c.value);
                }
              }),
              c.expected);
  }
  // An empty list reaches invoke.
  auto invoker = echo_invoker();
  EMInvokerEmbeddings embeddings(invoker);
  // The adapter does not answer an empty list by itself: the invoker must still be called once,
  // with an empty batch.
  EXPECT_TRUE(embeddings.embed_documents({}).empty());
  ASSERT_EQ(invoker->attempts().size(), 1u);
  EXPECT_TRUE(invoker->attempts()[0].batch.empty());
}

// Sends the same options through four typed calls and one keyword call, then checks all five at
// once, on the hyperparameters of the recorded attempts and on the attributes of the spans.
TEST_F(EmbeddingsAdapter, OptionsReachInvokeUnchanged) {
  RecordingTracer tracer;
  // The default of 8 differs from the 256 passed below, so the recorded value tells whether the
  // call's options or the invoker's defaults were used.
  auto invoker = ScriptedEMInvoker::create({.common = {.default_hyperparameters = Kwargs{{"dimensions", 8}}}, .echo = true});
  EMInvokerEmbeddings embeddings(invoker);
  const Json hyperparameters = {{"dimensions", 256}, {"user", "u1"}};
  // Builds new options for each call, so that no call can be affected by what an earlier one did
  // with its own.
  const auto options = [&] {
    return EMInvokeOptions{.hyperparameters = Kwargs::from_json(hyperparameters),
                           .trace_attributes = Json{{"tag", "adapter"}}};
  };
  zc::syncify(embeddings.aembed_documents({"a"}, options()));
  embeddings.embed_documents({"a"}, options());
  zc::syncify(embeddings.aembed_query("a", options()));
  embeddings.embed_query("a", options());
  // The keyword form of the LangChain interface.
  langchain_core::Embeddings& as_langchain = embeddings;
  zc::syncify(as_langchain.aembed_documents(
      {"a"}, Kwargs{{"hyperparameters", hyperparameters}, {"trace_attributes", Json{{"tag", "adapter"}}}}));
  const auto attempts = invoker->attempts();
  ASSERT_EQ(attempts.size(), 5u);
  for (const auto& attempt : attempts) EXPECT_EQ(attempt.hyperparameters, hyperparameters);
  const auto spans = tracer.spans();
  // Five calls must give five spans. The check comes before the next query, which passes no
  // options and so would bring a span without the tag.
  ASSERT_EQ(spans.size(), 5u);
  for (const auto& span : spans) EXPECT_EQ(span.attribute("tag"), AttributeValue("adapter"));
  // Without options, the invoker's defaults.
  embeddings.embed_query("a");
  EXPECT_EQ(invoker->attempts().back().hyperparameters, (Json{{"dimensions", 8}}));
  // A keyword invoke does not take.
  EXPECT_THROW(zc::syncify(as_langchain.aembed_documents({"a"}, Kwargs{{"temperature", 0.1}})), zintra_core::TypeError);
  // Five calls with options and one without make six. The refused keyword adds no attempt, so it
  // was caught before the invoker ran.
  EXPECT_EQ(invoker->attempts().size(), 6u);
}

// A subclass names its own logger.
class TracedEmbeddings final : public EMInvokerEmbeddings {
 public:
  using EMInvokerEmbeddings::EMInvokerEmbeddings;
  // The adapter takes its logger's name from this override, so log lines can be traced to the
  // subclass.
  std::string class_name() const override { return "TracedEmbeddings"; }
};

// A coroutine whose body makes the blocking call, so that call runs while a task is already being
// driven. It holds `embeddings` by reference, which is fine as long as the caller waits for the
// task to end, as `syncify` does.
zintra_core::Task<void> embed_blocking_inside_a_task(EMInvokerEmbeddings& embeddings) {
  embeddings.embed_documents({"a"});
  co_return;
}

TEST_F(EmbeddingsAdapter, LoggerNameConstructionAndBlockingInsideATask) {
  LogCapture log;
  // Only `use_url` is on. The unreachable URL then produces the one log line whose logger name is
  // checked.
  TracedEmbeddings traced(echo_invoker(), false, true);
  traced.embed_documents({kClosedPortUrl});
  std::vector<std::string> loggers;
  for (const auto& record : log.records())
    if (record.text.starts_with("Failed to convert ")) loggers.push_back(record.logger);
  EXPECT_EQ(loggers, (std::vector<std::string>{"TracedEmbeddings"}));

  // A null invoker is refused as the record refuses it.
  try {
    EMInvokerEmbeddings refused(nullptr);
    ADD_FAILURE() << "a null invoker was accepted";
  } catch (const zintra_core::ValidationError& error) {
    EXPECT_EQ(std::string(error.what()),
              "1 validation error for EMInvokerEmbeddings\nem_invoker\n  Input should be an instance of BaseEMInvoker "
              "[type=is_instance_of, input_value=None, input_type=NoneType]");
  }
  // The keyword form.
  auto invoker = echo_invoker();
  // The flags accept loose values as well as booleans: "yes" becomes true and 0 becomes false.
  Kwargs keywords{{"use_base64", "yes"}, {"use_url", 0}};
  // An invoker is an object and not a JSON value, so it goes in as a handle. It is cast to a
  // pointer to the base class first, so that the handle is stored under the base type rather than
  // the scripted one.
  keywords.set_handle("em_invoker", std::shared_ptr<BaseEMInvoker>(invoker));
  auto built = EMInvokerEmbeddings::from_kwargs(keywords);
  EXPECT_EQ(built->em_invoker(), invoker);
  EXPECT_TRUE(built->use_base64());
  EXPECT_FALSE(built->use_url());
  try {
    // Both arguments are wrong on purpose. The error must collect the two problems together, the
    // invoker's first, rather than stop at the first one.
    EMInvokerEmbeddings::from_kwargs(Kwargs{{"em_invoker", "openai/x"}, {"use_url", "maybe"}});
    ADD_FAILURE() << "a text was accepted as the invoker";
  } catch (const zintra_core::ValidationError& error) {
    EXPECT_EQ(error.error_count(), 2u);
    EXPECT_EQ(error.errors()[0].type, "is_instance_of");
    EXPECT_EQ(error.errors()[1].loc, Json::array({"use_url"}));
  }

  // The blocking form inside a task: syncify's refusal, before the invoker is called.
  EMInvokerEmbeddings embeddings(invoker);
  EXPECT_THROW(zc::syncify(embed_blocking_inside_a_task(embeddings)), zintra_core::RuntimeError);
  // This invoker has so far just been stored and compared, never called, so an empty record shows
  // that the nested blocking call was refused before reaching it.
  EXPECT_TRUE(invoker->attempts().empty());
}

}  // namespace
}  // namespace zintra_ridizirad::em_invoker::testing
