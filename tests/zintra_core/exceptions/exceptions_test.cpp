#include "zintra_core/exceptions/exceptions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zintra_core/text/known_secrets.hpp"

namespace zintra_core::exceptions {
namespace {

class LibraryValueError : public BaseError, public ValueError {
 public:
  explicit LibraryValueError(std::string message) { init(std::move(message), DebugInfo::object()); }
  std::optional<std::string> code() const override { return "X-VALUE"; }
  ZINTRA_ERROR_CLASS_BODY(LibraryValueError, "LibraryValueError", BaseError, ValueError)
};

// An error whose "slow" entry is made on first read, counting how often it is made.
class DeferringError : public BaseError {
 public:
  DeferringError(std::shared_ptr<int> made, bool fail) {
    init("deferring", {{"before", 1}, {"slow", nullptr}, {"after", 2}});
    defer_debug_entry("slow", [made, fail]() -> std::string {
      ++*made;
      if (fail) throw RuntimeError("no symbols");
      return "made";
    });
  }
  ZINTRA_ERROR_CLASS_BODY(DeferringError, "DeferringError", BaseError)
};

// An error whose "trace" entry is made on first read, of the given bytes.
class DeferredTextError : public BaseError {
 public:
  explicit DeferredTextError(std::string text) {
    init("deferred", {{"trace", nullptr}});
    defer_debug_entry("trace", [text] { return text; });
  }
  ZINTRA_ERROR_CLASS_BODY(DeferredTextError, "DeferredTextError", BaseError)
};

TEST(Exceptions, DeferredDebugEntryIsMadeOnceOnFirstRead) {
  auto made = std::make_shared<int>(0);
  DeferringError error(made, false);
  const DeferringError copy = error;  // copied before the first read, as a throw copies
  EXPECT_EQ(*made, 0);
  EXPECT_EQ(error.debug_info(), (Json{{"before", 1}, {"slow", "made"}, {"after", 2}}));  // keeps its place
  EXPECT_EQ(copy.debug_info(), error.debug_info());
  const DeferringError late = error;
  EXPECT_EQ(late.debug_info(), error.debug_info());
  EXPECT_EQ(*made, 1);

  auto failed = std::make_shared<int>(0);
  DeferringError failing(failed, true);
  EXPECT_EQ(failing.debug_info(), (Json{{"before", 1}, {"after", 2}}));  // dropped, not raised
  EXPECT_EQ(failing.debug_info(), (Json{{"before", 1}, {"after", 2}}));
  EXPECT_EQ(*failed, 1);
}

TEST(Exceptions, StackTraceNamesFramesOnDemand) {
  StackTrace trace = StackTrace::capture();
  ASSERT_FALSE(trace.empty());  // the test build has frames to capture
  const std::string text = trace.to_string();
  EXPECT_TRUE(text.starts_with(" 0# ")) << text;
  EXPECT_EQ(text, trace.to_string());
  EXPECT_EQ(StackTrace().to_string(), "");
  // Frames are named from the symbol tables, demangled, with their module: this test's own body
  // (a function the executable does not export) and GoogleTest's caller of it.
  EXPECT_NE(text.find("Exceptions_StackTraceNamesFramesOnDemand_Test::TestBody() in /"), std::string::npos) << text;
  EXPECT_NE(text.find("testing::"), std::string::npos) << text;
}

TEST(Exceptions, LibraryErrorIsCatchableAsBothKinds) {
  auto raise = [] { throw LibraryValueError("bad value"); };
  EXPECT_THROW(raise(), ValueError);
  EXPECT_THROW(raise(), BaseError);
  EXPECT_THROW(raise(), Exception);
  try {
    raise();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "bad value");
  }
}

TEST(Exceptions, IsInstanceFollowsBases) {
  LibraryValueError e("x");
  EXPECT_TRUE(e.is_instance("LibraryValueError"));
  EXPECT_TRUE(e.is_instance("ValueError"));
  EXPECT_TRUE(e.is_instance("BaseError"));
  EXPECT_TRUE(e.is_instance("Exception"));
  EXPECT_FALSE(e.is_instance("TypeError"));
}

TEST(Exceptions, RaiseKeepsDynamicType) {
  LibraryValueError e("kept");
  const Exception& base = e;
  EXPECT_THROW(base.raise(), LibraryValueError);
  auto ptr = base.to_exception_ptr();
  EXPECT_THROW(std::rethrow_exception(ptr), LibraryValueError);
}

TEST(Exceptions, ExternalErrorShape) {
  ExternalError e("openai.RateLimitError", "slow down", {{"status_code", 429}, {"response", {{"headers", {{"retry-after", "2"}}}}}},
                  {"openai.APIStatusError", "openai.APIError"});
  EXPECT_EQ(e.class_name(), "RateLimitError");
  EXPECT_TRUE(e.is_instance("openai.APIStatusError"));
  EXPECT_TRUE(e.is_instance("APIStatusError"));
  EXPECT_FALSE(e.is_instance("anthropic.APIStatusError"));
  EXPECT_EQ(e.attribute("status_code"), 429);
  EXPECT_EQ(*e.attribute_path("response.headers.retry-after"), "2");
  EXPECT_FALSE(e.attribute_path("response.body").has_value());
  EXPECT_THROW(e.call_method("code"), AttributeError);
}

// A server that answers with a PNG or a latin-1 page puts bytes that are not UTF-8 into an error's
// texts: each is U+FFFD once set, so that a handler logging the error's dump gets no exception out
// of the JSON writer. A known secret is found in the bytes as they came, before they are replaced.
TEST(Exceptions, EveryTextAnErrorKeepsIsValidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string png = "\x89PNG\r\n\x1A\n";
  const std::string png_shown = fffd + "PNG\r\n\x1A\n";
  // A password typed in a latin-1 terminal.
  const std::string secret = "geheim-schl\xFCssel-caf\xE9";
  text::retain_known_secret(secret);
  struct Row {
    const char* name;
    std::function<Json()> shown;  // the error's texts, read as a handler reads them
    Json expected;
  };
  const std::vector<Row> rows = {
      {"an Exception's message", [] { return Json(Exception("caf\xE9").what()); }, "caf" + fffd},
      {"a built-in kind's message", [] { return Json(ValueError("Stra\xDF" "e").message()); }, "Stra" + fffd + "e"},
      {"a message set later",
       [&] {
         RuntimeError error("first");
         error.set_message(png);
         return Json(error.what());
       },
       png_shown},
      {"a BaseError's message and debug information",
       [&] {
         const BaseError error("Error code: 502 - caf\xE9",
                               {{"body", png}, {"caf\xE9", {{"charset", "iso-8859-1"}, {"text", "Stra\xDF" "e"}}}, {"status", 502}});
         return Json{{"message", error.message()}, {"debug_info", Json::parse(error.debug_info().dump())}};
       },
       {{"message", "Error code: 502 - caf" + fffd},
        {"debug_info", {{"body", png_shown}, {"caf" + fffd, {{"charset", "iso-8859-1"}, {"text", "Stra" + fffd + "e"}}}, {"status", 502}}}}},
      {"a deferred debug entry",
       [] { return Json::parse(DeferredTextError("frame \xFF in caf\xE9").debug_info().dump()); },
       {{"trace", "frame " + fffd + " in caf" + fffd}}},
      {"an ExternalError's name, message and attributes",
       [&] {
         const ExternalError error("botocore.errorfactory.Caf\xE9", "bad reply: " + png,
                                   {{"response", {{"text", "<p>Stra\xDF" "e</p>"}, {"headers", {{"x-caf\xE9", "\xFF"}}}}}},
                                   {"botocore.exceptions.ClientError"});
         return Json{{"name", error.qualified_name()},
                     {"class", error.class_name()},
                     {"message", error.what()},
                     {"attributes", Json::parse(error.attributes().dump())}};
       },
       {{"name", "botocore.errorfactory.Caf" + fffd},
        {"class", "Caf" + fffd},
        {"message", "bad reply: " + png_shown},
        {"attributes", {{"response", {{"text", "<p>Stra" + fffd + "e</p>"}, {"headers", {{"x-caf" + fffd, fffd}}}}}}}}},
      {"a latin-1 secret blanked before its bytes are replaced",
       [&] {
         const ExternalError error("x.Error", "login " + secret + " refused \xFF", {{"sent", {{secret, "key " + secret}}}});
         const BaseError base("as " + secret, {{"password", secret}});
         return Json{{"message", error.what()},
                     {"attributes", Json::parse(error.attributes().dump())},
                     {"base", base.what()},
                     {"debug_info", Json::parse(base.debug_info().dump())}};
       },
       {{"message", "login ********** refused " + fffd},
        {"attributes", {{"sent", {{"**********", "key **********"}}}}},
        {"base", "as **********"},
        {"debug_info", {{"password", "**********"}}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string dumped;
    EXPECT_NO_THROW(dumped = row.shown().dump());
    EXPECT_EQ(dumped, row.expected.dump());
  }
  text::release_known_secret(secret);
}

// Valid texts cost a scan: the error keeps the storage it was given.
TEST(Exceptions, ValidTextsAreKeptAsGiven) {
  std::string message(1000, 'm');
  message += "\xC3\xA9";
  const char* message_storage = message.data();
  const Exception error(std::move(message));
  EXPECT_EQ(error.message().data(), message_storage);
  Json info = {{"body", std::string(1000, 'b')}};
  const char* body_storage = info["body"].get_ref<const std::string&>().data();
  const BaseError base(std::string("x"), std::move(info));
  EXPECT_EQ(base.debug_info()["body"].get_ref<const std::string&>().data(), body_storage);
}

TEST(Exceptions, CancellationIsNotAnOrdinaryError) {
  auto ptr = std::make_exception_ptr(CancelledError{});
  EXPECT_TRUE(is_cancellation(ptr));
  EXPECT_FALSE(is_cancellation(std::make_exception_ptr(RuntimeError("x"))));
  EXPECT_THROW(rethrow_if_cancelled(ptr), CancelledError);
}

}  // namespace
}  // namespace zintra_core::exceptions
