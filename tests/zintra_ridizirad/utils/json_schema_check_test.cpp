#include "zintra_ridizirad/utils/json_schema_check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "zintra_core/text/pyfmt.hpp"
#include "support/test_data.hpp"

namespace zintra_ridizirad::utils {
namespace {

using zintra_core::Json;

Json load_golden() {
  std::ifstream in(zintra_test_support::test_data_path("json_schema/golden.json"));
  return Json::parse(in);
}

// Every case of the table, with the error Debian's python3-jsonschema raises from
// Draft202012Validator.check_schema (tests/data/json_schema/generate.py).
TEST(JsonSchemaCheck, MatchesPythonJsonschema) {
  const Json golden = load_golden();
  ASSERT_GT(golden.size(), 100u);
  for (const auto& entry : golden) {
    const Json& schema = entry.at("schema");
    std::optional<std::string> expected;
    if (!entry.at("error").is_null()) expected = entry.at("error").get<std::string>();
    EXPECT_EQ(draft202012_schema_error(schema), expected) << schema.dump();
  }
}

TEST(JsonSchemaCheck, RaisesSchemaErrorThatIsNotAValueError) {
  EXPECT_NO_THROW(check_draft202012_schema(Json::parse(R"({"type": "object"})")));
  try {
    check_draft202012_schema(Json::parse(R"({"type": 5})"));
    FAIL() << "no error";
  } catch (const SchemaError& e) {
    EXPECT_STREQ(e.what(), "5 is not valid under any of the given schemas");
    EXPECT_EQ(e.class_name(), "SchemaError");
    EXPECT_FALSE(e.is_instance("ValueError"));
    EXPECT_EQ(dynamic_cast<const zintra_core::ValueError*>(&e), nullptr);
  }
}

TEST(JsonSchemaCheck, ExtraNamesAreCheckedInTheSchemasOwnOrder) {
  // jsonschema walks these names in the order of a Python set (it changes from run to run);
  // the checker takes the schema's order.
  EXPECT_EQ(draft202012_schema_error(Json::parse(R"({"$defs": {"b": {"type": 1}, "a": 5}})")),
            "1 is not valid under any of the given schemas");
  EXPECT_EQ(draft202012_schema_error(Json::parse(R"({"$defs": {"a": 5, "b": {"type": 1}}})")),
            "5 is not of type 'object', 'boolean'");
}

TEST(JsonSchemaCheck, DeepSchemasStopAtABoundInsteadOfExhaustingTheStack) {
  auto nested = [](int depth) {
    Json schema = {{"type", "string"}};
    for (int i = 0; i < depth; ++i) schema = Json{{"items", std::move(schema)}};
    return schema;
  };
  EXPECT_EQ(draft202012_schema_error(nested(200)), std::nullopt);
  EXPECT_THROW(draft202012_schema_error(nested(100000)), zintra_core::RuntimeError);
}

}  // namespace
}  // namespace zintra_ridizirad::utils
