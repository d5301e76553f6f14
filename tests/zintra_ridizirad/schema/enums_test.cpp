/*
 * Pins the text values of the schema enumerations and the ways to get from member to text and
 * back. A small template collects an enumeration's values in member order, and the first test
 * compares them with literal tables. The later tests cover printing, strict parsing in a throwing
 * and a non-throwing form, and comparison by text, including between members of different
 * enumeration types.
 */
#include "zintra_ridizirad/schema/enums.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zintra_ridizirad::schema {
namespace {

using zintra_core::enums::from_value;
using zintra_core::enums::members;
using zintra_core::enums::same_value;
using zintra_core::enums::try_from_value;
using zintra_core::enums::value;

// The order comes from members<E>() and the text from value(m), so TruncateSide gives RIGHT, then
// LEFT. Building each string with emplace_back also works when value() returns a text type that
// converts to std::string only explicitly.
template <class E>
std::vector<std::string> values_of() {
  std::vector<std::string> out;
  for (auto m : members<E>()) out.emplace_back(value(m));
  return out;
}

using Values = std::vector<std::string>;

// Vector equality checks length, order and spelling, so adding, moving or renaming a member fails
// here until its table is changed too. The parentheses around each Values list stop the macro from
// splitting its arguments at the commas inside the braces.
TEST(EnumsTest, ValueTablesInDefinitionOrder) {
  EXPECT_EQ(values_of<AttachmentType>(), (Values{"audio", "document", "image", "video"}));
  EXPECT_EQ(values_of<BatchStatus>(),
            (Values{"in_progress", "finished", "failed", "canceling", "expired", "unknown"}));
  EXPECT_EQ(values_of<NativeToolType>(), (Values{"code_interpreter", "data_store", "image_generation",
                                                 "mcp_connector", "mcp_server", "skill", "web_search"}));
  EXPECT_EQ(values_of<LMOutputType>(), (Values{"text", "structured", "attachment", "tool_call", "thinking",
                                               "citation", "code_exec_result", "mcp_call"}));
  EXPECT_EQ(values_of<DMQuestionType>(), (Values{"noul", "choice", "score"}));
  EXPECT_EQ(values_of<InputTransformerType>(), (Values{"filter_empty", "identity"}));
  EXPECT_EQ(values_of<OutputTransformerType>(),
            (Values{"event_filter", "identity", "json", "think_tag", "validation"}));
  EXPECT_EQ(values_of<ValidationOutputMode>(), (Values{"all", "any"}));
  EXPECT_EQ(values_of<OperationType>(), (Values{"batch", "data_store", "file", "skill"}));
  EXPECT_EQ(values_of<ActivityType>(), (Values{"find_in_page", "mcp_call", "mcp_list_tools", "open_page",
                                               "search", "web_search"}));
  EXPECT_EQ(values_of<MessageRole>(), (Values{"system", "user", "assistant"}));
  EXPECT_EQ(values_of<VectorFuserType>(), (Values{"average", "sum"}));
  EXPECT_EQ(values_of<TruncateSide>(), (Values{"RIGHT", "LEFT"}));
  EXPECT_EQ(values_of<JinjaEnvType>(), (Values{"jinja_default", "restricted"}));
  EXPECT_EQ(values_of<enums::WebSearchKey>(), (Values{"pattern", "query", "sources", "type", "url"}));
  EXPECT_EQ(values_of<ClientLifecycle>(), (Values{"ephemeral", "persistent"}));
}

TEST(EnumsTest, MemberNamesAreUpperCaseValuesExceptTruncateSide) {
  EXPECT_EQ(zintra_core::enums::member_name(LMOutputType::CODE_EXEC_RESULT), "CODE_EXEC_RESULT");
  EXPECT_EQ(to_string(LMOutputType::CODE_EXEC_RESULT), "code_exec_result");
  EXPECT_EQ(to_string(MessageRole::USER), "user");
}

TEST(EnumsTest, TruncateSideTakesUpperCaseOnly) {
  EXPECT_EQ(from_value<TruncateSide>("RIGHT"), TruncateSide::RIGHT);
  EXPECT_EQ(from_value<TruncateSide>("LEFT"), TruncateSide::LEFT);
  // Lookup is case-sensitive: "right" does not find the member whose value is "RIGHT". The
  // MessageRole check shows the reverse, since its value is "user" and the member name USER is not
  // accepted as input.
  EXPECT_FALSE(try_from_value<TruncateSide>("right"));
  EXPECT_FALSE(try_from_value<TruncateSide>("left"));
  EXPECT_FALSE(try_from_value<MessageRole>("USER"));
  // The stored spelling is "canceling", so the form with a doubled l matches nothing. On unknown
  // text from_value throws, while try_from_value gives a result that tests as false.
  EXPECT_THROW(from_value<BatchStatus>("cancelling"), zintra_core::ValueError);
}

TEST(EnumsTest, MembersCompareEqualToTheirTextAndAcrossEnumerations) {
  EXPECT_TRUE(ActivityType::WEB_SEARCH == "web_search");
  EXPECT_TRUE(NativeToolType::WEB_SEARCH == "web_search");
  // These are two unrelated enumeration types, and what makes them the same is their shared text
  // "web_search".
  EXPECT_TRUE(same_value(ActivityType::WEB_SEARCH, NativeToolType::WEB_SEARCH));
  EXPECT_TRUE(same_value(InputTransformerType::IDENTITY, OutputTransformerType::IDENTITY));
  EXPECT_TRUE(same_value(NativeToolType::DATA_STORE, OperationType::DATA_STORE));
  EXPECT_TRUE(same_value(NativeToolType::SKILL, OperationType::SKILL));
  EXPECT_TRUE(same_value(LMOutputType::MCP_CALL, ActivityType::MCP_CALL));
  EXPECT_FALSE(same_value(LMOutputType::TEXT, ActivityType::SEARCH));
  EXPECT_TRUE(OperationType::FILE == "file");
  EXPECT_TRUE(VectorFuserType::SUM == "sum");
}

}  // namespace
}  // namespace zintra_ridizirad::schema
