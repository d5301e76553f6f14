// The constraint framework, seen through the text constraint: messages, the bound-equal case,
// construction checks, transform_func, the lazy loader, and the text constraint's own cases.
#include <gtest/gtest.h>

#include <string>

#include "content_policy_fixtures.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/schema/content_policy/text_constraint.hpp"

namespace {

using namespace zintra_ridizirad::schema::content_policy;
using content_policy_fixtures::error_text;
using zintra_core::Json;
using zintra_core::ValidationError;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;
using zintra_ridizirad::exceptions::RidiziradNotImplementedError;
using zintra_ridizirad::exceptions::RidiziradValueError;
using zintra_ridizirad::schema::enums::TruncateSide;

std::string digits(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + i % 10));
  return out;
}

// The message names only the bound that was broken, with the unit and the measured size: 1500
// against a maximum of 1000, then 4 against a minimum of 10.
TEST(ContentPolicyFramework, RaiseNamesTheViolatedBound) {
  TextConstraint max({.max_size = 1000, .on_violation = OnViolation::RAISE});
  EXPECT_EQ(error_text([&] { max.enforce(std::string(1500, 'a')); }),
            "Content violates the size constraint: max_size=1000 (chars), actual size=1500. Provide content within "
            "the size bounds and retry.");
  TextConstraint min({.min_size = 10, .on_violation = OnViolation::RAISE});
  LogCapture capture;
  EXPECT_EQ(error_text([&] { min.enforce("abcd"); }),
            "Content violates the size constraint: min_size=10 (chars), actual size=4. Provide content within the "
            "size bounds and retry.");
  // The RAISE path throws without the "transforming" line, since no transform is tried.
  EXPECT_TRUE(capture.texts(Level::info).empty());
  // The comparisons above look at the wording only, so the exception type is checked by a call of
  // its own.
  EXPECT_THROW(max.enforce(std::string(1500, 'a')), RidiziradValueError);
}

// One info line is written per transform. It gives the size before the cut, the class name and
// both bounds, with an unset bound shown as None.
TEST(ContentPolicyFramework, TransformLogsThenTruncates) {
  TextConstraint c({.max_size = 1000});
  LogCapture capture;
  EXPECT_EQ(c.enforce(std::string(1500, 'a')), std::string(1000, 'a'));
  ASSERT_EQ(capture.texts(Level::info).size(), 1u);
  EXPECT_EQ(capture.texts(Level::info)[0],
            "Content size 1500 violates TextConstraint constraint (max_size=1000, min_size=None, unit=chars); "
            "transforming.");
}

// Both bounds are inclusive, and an unset bound does not limit: size 5 passes with both bounds at
// 5, the empty text passes with only a maximum, and 10,000 characters pass with only a minimum.
// The empty log shows that no transform was started for any of them.
TEST(ContentPolicyFramework, SizeEqualToABoundIsWithin) {
  LogCapture capture;
  TextConstraint both({.max_size = 5, .min_size = 5, .on_violation = OnViolation::RAISE});
  EXPECT_EQ(both.enforce("abcde"), "abcde");
  TextConstraint only_max({.max_size = 3});
  EXPECT_EQ(only_max.enforce(""), "");
  TextConstraint only_min({.min_size = 3});
  EXPECT_EQ(only_min.enforce(std::string(10000, 'x')).size(), 10000u);
  EXPECT_TRUE(capture.texts().empty());
}

// Truncation cannot lengthen a text, so 4 characters stay 4 under a minimum of 10. The result is
// measured again after the transform, and the call throws although on_violation was not set to
// RAISE. The info line still appears because it is logged before the transform runs.
TEST(ContentPolicyFramework, TransformThatDoesNotCureIsRefused) {
  TextConstraint c({.min_size = 10});
  LogCapture capture;
  EXPECT_EQ(error_text([&] { c.enforce("abcd"); }),
            "Size is now 4 (chars), still outside [min_size=10, max_size=None]. Correct the value and retry.");
  ASSERT_EQ(capture.texts(Level::info).size(), 1u);
  EXPECT_NE(capture.texts(Level::info)[0].find("(max_size=None, min_size=10, unit=chars)"), std::string::npos);
  EXPECT_THROW(c.enforce(""), RidiziradValueError);
}

TEST(ContentPolicyFramework, TransformFuncReplacesTheBuiltInTransform) {
  int calls = 0;
  std::string seen;
  // The lambda writes to calls and seen through references, so both must outlive the constraint.
  // It has to receive the original text, once, and its result of 5 characters is accepted because
  // it equals the bound.
  TextConstraint ok({.max_size = 5, .transform_func = [&](const std::string& s) {
                       ++calls;
                       seen = s;
                       return std::string("short");
                     }});
  EXPECT_EQ(ok.enforce("far too long"), "short");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "far too long");

  // The function's result is measured like any other: 6 characters plus "!" make 7, over the bound
  // of 5. The built-in cut is not used as a fallback.
  TextConstraint bad({.max_size = 5, .transform_func = [](const std::string& s) { return s + "!"; }});
  EXPECT_EQ(error_text([&] { bad.enforce("123456"); }),
            "Size is now 7 (chars), still outside [min_size=None, max_size=5]. Correct the value and retry.");
}

// A constraint with unusable bounds cannot be built, so enforce never has to deal with one. With
// no bound at all, or with the two bounds crossed, the error explains how they relate; a single
// bound below 1 is reported against its own field.
TEST(ContentPolicyFramework, ConstructionChecks) {
  const std::string none = error_text([] { TextConstraint(TextConstraint::Fields{}); });
  EXPECT_NE(none.find("1 validation error for TextConstraint"), std::string::npos) << none;
  EXPECT_NE(none.find("Value error, At least one of `max_size` or `min_size` must be set. Set at least one of them "
                      "and retry."),
            std::string::npos)
      << none;
  EXPECT_THROW(TextConstraint(TextConstraint::Fields{}), ValidationError);

  const std::string order = error_text([] { TextConstraint({.max_size = 5, .min_size = 10}); });
  EXPECT_NE(order.find("min_size (10) cannot be greater than max_size (5). Set min_size to a value no greater than "
                       "max_size and retry."),
            std::string::npos)
      << order;
  // The order check refuses only a minimum above the maximum; equal bounds ask for an exact size.
  EXPECT_NO_THROW(TextConstraint({.max_size = 7, .min_size = 7}));

  const std::string zero = error_text([] { TextConstraint({.max_size = 0}); });
  EXPECT_NE(zero.find("max_size\n  Input should be greater than or equal to 1 [type=greater_than_equal"),
            std::string::npos)
      << zero;
  EXPECT_THROW(TextConstraint({.min_size = -3}), ValidationError);

  // Each mapping also has a valid max_size, so the enum text alone causes the refusal. The case of
  // the text matters: truncate_side is written "LEFT" in upper case, so "right" is not accepted,
  // while on_violation uses lower case.
  EXPECT_THROW(TextConstraint::from_json({{"on_violation", "ignore"}, {"max_size", 3}}), ValidationError);
  EXPECT_THROW(TextConstraint::from_json({{"truncate_side", "right"}, {"max_size", 3}}), ValidationError);
}

TEST(ContentPolicyFramework, MappingRoundTripDropsTransformFunc) {
  auto c = TextConstraint::from_json(
      {{"max_size", 4}, {"on_violation", "raise"}, {"truncate_side", "LEFT"}, {"unknown", true}});
  EXPECT_EQ(c.on_violation, OnViolation::RAISE);
  EXPECT_EQ(c.truncate_side, TruncateSide::LEFT);
  // The comparison is exact, so the unknown key must have been dropped on loading, and the unset
  // min_size must appear as null.
  EXPECT_EQ(c.to_json(),
            Json({{"max_size", 4}, {"min_size", nullptr}, {"on_violation", "raise"}, {"unit", "chars"},
                  {"truncate_side", "LEFT"}}));

  // The function would turn "abcdef" into "zzz". It is left out of the JSON form, so the rebuilt
  // constraint falls back to the built-in cut and gives "abc".
  TextConstraint with_func({.max_size = 3, .transform_func = [](const std::string&) { return std::string("zzz"); }});
  auto rebuilt = TextConstraint::from_json(with_func.to_json());
  EXPECT_FALSE(rebuilt.transform_func);
  EXPECT_EQ(rebuilt.enforce("abcdef"), "abc");
}

TEST(ContentPolicyFramework, LazyLoadRunsItsLoaderOnceAndRetriesAfterAFailure) {
  int calls = 0;
  // An empty optional is a loaded value like any other. Whether loading has happened must
  // therefore be tracked apart from the value, or the second get() would run the loader again.
  LazyLoad<std::optional<int>> none([&] {
    ++calls;
    return std::optional<int>();
  });
  EXPECT_FALSE(none.get().has_value());
  EXPECT_FALSE(none.get().has_value());
  EXPECT_EQ(calls, 1);

  int attempts = 0;
  // The count goes up before the throw, so the failed run is included. The first get() throws and
  // leaves nothing loaded, the second runs the loader again and keeps 7, and the third reuses it,
  // which makes two attempts for three calls.
  LazyLoad<int> flaky([&] {
    if (++attempts == 1) throw std::runtime_error("first");
    return 7;
  });
  EXPECT_THROW(flaky.get(), std::runtime_error);
  EXPECT_FALSE(flaky.is_loaded());
  EXPECT_EQ(flaky.get(), 7);
  EXPECT_EQ(flaky.get(), 7);
  EXPECT_EQ(attempts, 2);
}

// A constraint that asks for a decoded item without saying how to decode one.
class NeedsDecoding final : public BaseConstraint<std::string, std::monostate> {
 public:
  NeedsDecoding() { max_size = 1; }
  std::string unit_text() const override { return "chars"; }
  std::string class_name() const override { return "NeedsDecoding"; }

 protected:
  MeasuredSize measure(const std::string&, Loader& loaded) const override {
    // get() runs the loader, which ends in the base class's load because this class does not
    // override it. The exception leaves before the size is returned; that 0 would be within the
    // bound of 1, so the error can only come from here.
    loaded.get();
    return std::int64_t{0};
  }
  std::string default_transform(const std::string& item, Loader&) const override { return item; }
};

TEST(ContentPolicyFramework, BaseLoadIsNotImplemented) {
  NeedsDecoding c;
  EXPECT_EQ(error_text([&] { c.enforce("x"); }), "This functionality is not implemented. Override it in a subclass.");
  EXPECT_THROW(c.enforce("x"), RidiziradNotImplementedError);
}

TEST(TextConstraint, WorkedCases) {
  const std::string text = digits(250);
  EXPECT_EQ(TextConstraint({.max_size = 100}).enforce(text), text.substr(0, 100));
  EXPECT_EQ(TextConstraint({.max_size = 100, .truncate_side = TruncateSide::LEFT}).enforce(text), text.substr(150));
  EXPECT_EQ(TextConstraint({.max_size = 100, .truncate_side = std::nullopt}).enforce(text), text.substr(0, 100));
  EXPECT_EQ(error_text([&] { TextConstraint({.max_size = 100, .on_violation = OnViolation::RAISE}).enforce(text); }),
            "Content violates the size constraint: max_size=100 (chars), actual size=250. Provide content within the "
            "size bounds and retry.");
}

// Sizes and cuts count code points, so a cut never splits a UTF-8 sequence but may split a symbol
// made of several. With 3, the result is h, é and the first half of the flag, 7 bytes in all; with
// 2 from the left side, it is the second half and z, 5 bytes.
TEST(TextConstraint, CountsAndCutsCodePointsNotBytes) {
  const std::string flag = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";  // two regional indicators, one symbol
  const std::string text = "h\xC3\xA9" + flag + "z";             // h é 🇯 🇵 z: 5 code points, 12 bytes
  EXPECT_EQ(TextConstraint({.max_size = 5}).enforce(text), text);
  EXPECT_EQ(TextConstraint({.max_size = 3}).enforce(text), "h\xC3\xA9\xF0\x9F\x87\xAF");
  EXPECT_EQ(TextConstraint({.max_size = 2, .truncate_side = TruncateSide::LEFT}).enforce(text), "\xF0\x9F\x87\xB5z");
  EXPECT_EQ(error_text([&] { TextConstraint({.max_size = 4, .on_violation = OnViolation::RAISE}).enforce(text); }),
            "Content violates the size constraint: max_size=4 (chars), actual size=5. Provide content within the "
            "size bounds and retry.");
}

TEST(TextConstraint, InvalidUtf8IsRefused) {
  TextConstraint c({.max_size = 100});
  // In turn: a lead byte with nothing after it, an overlong form, an encoded surrogate, a value
  // above U+10FFFF, and a byte that UTF-8 never uses. All are far shorter than 100, so it is the
  // encoding that is refused, not the size.
  for (const std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\xFF"}) {
    // The length is printed because the bytes themselves would not be readable in the output.
    EXPECT_THROW(c.enforce(bad), RidiziradValueError) << bad.size();
  }
}

}  // namespace
