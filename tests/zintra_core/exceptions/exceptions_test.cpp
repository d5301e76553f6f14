#include "zintra_core/exceptions/exceptions.hpp"

#include <gtest/gtest.h>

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

TEST(Exceptions, CancellationIsNotAnOrdinaryError) {
  auto ptr = std::make_exception_ptr(CancelledError{});
  EXPECT_TRUE(is_cancellation(ptr));
  EXPECT_FALSE(is_cancellation(std::make_exception_ptr(RuntimeError("x"))));
  EXPECT_THROW(rethrow_if_cancelled(ptr), CancelledError);
}

}  // namespace
}  // namespace zintra_core::exceptions
