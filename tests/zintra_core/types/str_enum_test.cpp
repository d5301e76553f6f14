/*
 * Checks the string enums that ZINTRA_STR_ENUM builds from a member list, where each member has a
 * name and a text value. The enums are declared in one namespace and used from another, through
 * the helpers in zintra_core::enums and through plain operators. The checks cover lookup in both
 * directions, declaration order, Python-style repr and error texts, comparison with text, and JSON
 * conversion.
 */
#include "zintra_core/types/str_enum.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace zintra_test::roles::deep {

#define ZINTRA_TEST_ROLE_MEMBERS(X) \
  X(USER, "user")                   \
  X(ASSISTANT, "assistant")         \
  X(SYSTEM, "system")
// The tests call to_string() and << on this enum unqualified from a different namespace, so both
// have to be found through the namespace of their argument.
ZINTRA_STR_ENUM(MessageRole, ZINTRA_TEST_ROLE_MEMBERS)

#define ZINTRA_TEST_SPEAKER_MEMBERS(X) \
  X(HUMAN, "user")                     \
  X(MACHINE, "machine")
ZINTRA_STR_ENUM(Speaker, ZINTRA_TEST_SPEAKER_MEMBERS)

// Many members, some values with quotes and non-ASCII text.
#define ZINTRA_TEST_MANY_MEMBERS(X)                                                               \
  X(M00, "m00") X(M01, "m01") X(M02, "m02") X(M03, "m03") X(M04, "m04") X(M05, "m05")             \
  X(M06, "m06") X(M07, "m07") X(M08, "m08") X(M09, "m09") X(M10, "m10") X(M11, "m11")             \
  X(M12, "m12") X(M13, "m13") X(M14, "m14") X(M15, "m15") X(M16, "m16") X(M17, "m17")             \
  X(M18, "m18") X(M19, "m19") X(M20, "m20") X(M21, "m21") X(M22, "m22") X(M23, "m23")             \
  X(M24, "m24") X(M25, "m25") X(M26, "m26") X(M27, "m27") X(M28, "m28") X(M29, "m29")             \
  X(M30, "m30") X(QUOTE, "it's") X(CAFE, "caf\u00e9")
ZINTRA_STR_ENUM(Many, ZINTRA_TEST_MANY_MEMBERS)

}  // namespace zintra_test::roles::deep

namespace {

using zintra_core::Json;
using zintra_core::ValueError;
using zintra_test::roles::deep::Many;
using zintra_test::roles::deep::MessageRole;
using zintra_test::roles::deep::Speaker;
namespace enums = zintra_core::enums;

static_assert(enums::StrEnum<MessageRole>);
static_assert(!enums::StrEnum<int>);
// Being inside static_assert, this and the next check also require that values and member lists
// are usable at compile time.
static_assert(enums::value(MessageRole::ASSISTANT) == "assistant");
// M00 to M30 are 31 members, and QUOTE and CAFE make 33. Adding a member to the list means
// changing this number.
static_assert(enums::members<Many>().size() == 33);

TEST(StrEnum, ValueNameAndRoundTrip) {
  for (auto role : enums::members<MessageRole>()) {
    EXPECT_EQ(enums::from_value<MessageRole>(enums::value(role)), role);
    EXPECT_EQ(enums::try_from_value<MessageRole>(enums::value(role)), role);
  }
  EXPECT_EQ(enums::member_name(MessageRole::SYSTEM), "SYSTEM");
  EXPECT_EQ(enums::class_name<MessageRole>(), "MessageRole");
  EXPECT_EQ(to_string(MessageRole::USER), "user");
  std::ostringstream os;
  os << MessageRole::ASSISTANT;
  EXPECT_EQ(os.str(), "assistant");
  // Matching is case-sensitive, and this form answers unknown text with nullopt where from_value
  // throws.
  EXPECT_EQ(enums::try_from_value<MessageRole>("User"), std::nullopt);
}

TEST(StrEnum, MembersKeepDeclarationOrder) {
  const auto m = enums::members<MessageRole>();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], MessageRole::USER);
  EXPECT_EQ(m[1], MessageRole::ASSISTANT);
  EXPECT_EQ(m[2], MessageRole::SYSTEM);
  const auto many = enums::members<Many>();
  // Index 30 equals the number in M30 because counting starts at M00; QUOTE is at 31 and CAFE, the
  // last, at 32.
  EXPECT_EQ(many[30], Many::M30);
  EXPECT_EQ(many[32], Many::CAFE);
  EXPECT_EQ(enums::from_value<Many>("m17"), Many::M17);
}

TEST(StrEnum, InvalidValueErrorText) {
  try {
    enums::from_value<MessageRole>("x");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.str(), "'x' is not a valid MessageRole");
  }
  try {
    // The text is quoted as Python would do it: an apostrophe inside switches the outer quotes to
    // double ones.
    enums::from_value<MessageRole>("it's");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.str(), "\"it's\" is not a valid MessageRole");
  }
}

TEST(StrEnum, Repr) {
  EXPECT_EQ(enums::repr(MessageRole::USER), "<MessageRole.USER: 'user'>");
  EXPECT_EQ(enums::repr(Many::QUOTE), "<Many.QUOTE: \"it's\">");
  EXPECT_EQ(enums::repr(Many::CAFE), "<Many.CAFE: 'caf\u00e9'>");
}

TEST(StrEnum, ComparesWithTextAndAcrossEnums) {
  EXPECT_TRUE(MessageRole::USER == "user");
  EXPECT_TRUE("user" == MessageRole::USER);
  EXPECT_FALSE(MessageRole::USER == std::string("assistant"));
  EXPECT_TRUE(MessageRole::USER != "system");
  // The enumerator names differ, but both hold "user", and only the values are compared.
  EXPECT_TRUE(enums::same_value(MessageRole::USER, Speaker::HUMAN));
  EXPECT_FALSE(enums::same_value(MessageRole::ASSISTANT, Speaker::MACHINE));
}

TEST(StrEnum, Json) {
  Json j = MessageRole::ASSISTANT;
  EXPECT_EQ(j, "assistant");
  Json obj{{"role", MessageRole::SYSTEM}};
  EXPECT_EQ(obj.dump(), R"({"role":"system"})");
  EXPECT_EQ(Json("user").get<MessageRole>(), MessageRole::USER);
  EXPECT_THROW(Json("nobody").get<MessageRole>(), ValueError);
  // A value that is not a string fails with the same error type as unknown text, so callers need
  // one handler for both.
  EXPECT_THROW(Json(3).get<MessageRole>(), ValueError);
}

}  // namespace
