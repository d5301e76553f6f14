// Expected texts are pydantic 2's (without its "For further information" link lines).
#include "zintra_core/types/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zintra_core/text/pyfmt.hpp"

namespace record_test {

// Each X pairs an enumerator with its text. The order is checked below: the enum error lists
// 'user', 'assistant' or 'system' in the order given here, so moving an entry changes that
// expected message.
#define RECORD_TEST_ROLE_MEMBERS(X) X(USER, "user") X(ASSISTANT, "assistant") X(SYSTEM, "system")
ZINTRA_STR_ENUM(Role, RECORD_TEST_ROLE_MEMBERS)

using zintra_core::Json;
using zintra_core::RecordReader;
using zintra_core::ValidationError;

// Test record with one field per kind of conversion: text, 64-bit integer, boolean, float, list
// and string enum. The defaults are written twice, here and as the fallbacks in from_json. Since
// from_json assigns each member, a parsed Foo gets the fallback, and the two sets must be kept
// equal by hand.
struct Foo {
  std::string name;
  std::int64_t size = 3;
  bool ok = false;
  double ratio = 1.0;
  std::vector<int> tags;
  Role role = Role::USER;

  // A failed read does not stop the next one: the reader collects the errors, which is how one
  // call can report eight of them. The order of the reads is the order of the errors in the text,
  // so moving a line here changes the expected messages.
  static Foo from_json(const Json& data) {
    RecordReader r(data, "Foo");
    Foo foo;
    foo.name = r.required<std::string>("name");
    foo.size = r.optional<std::int64_t>("size", 3);
    foo.ok = r.optional<bool>("ok", false);
    foo.ratio = r.optional<double>("ratio", 1.0);
    foo.tags = r.optional<std::vector<int>>("tags", {});
    foo.role = r.optional<Role>("role", Role::USER);
    // Must come after the last read and before the return, because it throws what has been
    // collected; without it a Foo with failed fields would be returned. Errors for unknown keys
    // follow the field errors.
    r.finish();
    return foo;
  }
};

// Record that holds other records, used to check how a nested error gets its location and how a
// nullable field treats null.
struct Bar {
  std::vector<Foo> foos;
  std::optional<std::string> note;

  static Bar from_json(const Json& data) {
    RecordReader r(data, "Bar");
    Bar bar;
    bar.foos = r.required<std::vector<Foo>>("foos");
    // The two optionals cover two inputs: the fallback answers for an absent key, and the inner
    // std::optional lets an explicit null convert to nullopt instead of failing as a non-string.
    bar.note = r.optional<std::optional<std::string>>("note", std::nullopt);
    r.finish();
    return bar;
  }
};

// Turns the outcome of a parse into text, so that a test needs a single comparison. Accepted input
// gives "<no error>", which matches none of the expected messages, so an unexpected success fails
// the test too.
std::string error_text(const Json& data) {
  try {
    Foo::from_json(data);
  } catch (const ValidationError& e) {
    return e.str();
  }
  return "<no error>";
}

TEST(Record, ReadsValidInput) {
  // Apart from name and role, the values need converting: "12" is parsed to 12, "YES" is matched
  // without regard to case, the integer 2 widens to 2.0, and in tags 2.0 is taken as 2 because it
  // has no fractional part.
  auto foo = Foo::from_json(Json::parse(R"({"name": "n", "size": "12", "ok": "YES", "ratio": 2, "tags": [1, 2.0, "3"], "role": "system"})"));
  EXPECT_EQ(foo.name, "n");
  EXPECT_EQ(foo.size, 12);
  EXPECT_TRUE(foo.ok);
  EXPECT_EQ(foo.ratio, 2.0);
  EXPECT_EQ(foo.tags, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(foo.role, Role::SYSTEM);
}

TEST(Record, MissingFieldAndExtraKey) {
  // A missing field has no value to show, so its error shows the whole input object, while the
  // error for an extra key shows the value of that key.
  EXPECT_EQ(error_text(Json{{"x", 1}}),
            "2 validation errors for Foo\n"
            "name\n  Field required [type=missing, input_value={'x': 1}, input_type=dict]\n"
            "x\n  Extra inputs are not permitted [type=extra_forbidden, input_value=1, input_type=int]");
}

TEST(Record, CollectsEveryFieldError) {
  // Seven keys give eight errors because tags fails twice: element 0 is fine, while 1 and 2 are
  // reported as tags.1 and tags.2. The key a.b is shown in backticks, since a bare dot would read
  // as a step into a nested value.
  const auto data = Json::parse(
      R"({"name": 5, "size": 1.5, "ok": "maybe", "ratio": "abc", "tags": [1, "x", 2.5], "role": "bad", "a.b": 1})");
  try {
    Foo::from_json(data);
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.error_count(), 8u);
    EXPECT_EQ(e.title(), "Foo");
    EXPECT_EQ(e.str(),
              "8 validation errors for Foo\n"
              "name\n  Input should be a valid string [type=string_type, input_value=5, input_type=int]\n"
              "size\n  Input should be a valid integer, got a number with a fractional part [type=int_from_float, "
              "input_value=1.5, input_type=float]\n"
              "ok\n  Input should be a valid boolean, unable to interpret input [type=bool_parsing, "
              "input_value='maybe', input_type=str]\n"
              "ratio\n  Input should be a valid number, unable to parse string as a number [type=float_parsing, "
              "input_value='abc', input_type=str]\n"
              "tags.1\n  Input should be a valid integer, unable to parse string as an integer [type=int_parsing, "
              "input_value='x', input_type=str]\n"
              "tags.2\n  Input should be a valid integer, got a number with a fractional part [type=int_from_float, "
              "input_value=2.5, input_type=float]\n"
              "role\n  Input should be 'user', 'assistant' or 'system' [type=enum, input_value='bad', input_type=str]\n"
              "`a.b`\n  Extra inputs are not permitted [type=extra_forbidden, input_value=1, input_type=int]");
    // Also a ValueError, as in Python.
    const zintra_core::ValueError& as_value_error = e;
    // The lookup goes through a base reference, so it shows that code catching ValueError also
    // receives validation errors.
    EXPECT_TRUE(as_value_error.is_instance("ValueError"));
    EXPECT_EQ(e.class_name(), "ValidationError");
  }
}

TEST(Record, NonMappingInputReportsOnlyModelType) {
  // Without a mapping there are no fields to look up, so the required name is not reported as
  // missing. The single error has an empty location, and its message follows the title with no
  // location line between.
  EXPECT_EQ(error_text(1),
            "1 validation error for Foo\n"
            "  Input should be a valid dictionary or instance of Foo [type=model_type, input_value=1, input_type=int]");
  EXPECT_EQ(error_text(nullptr),
            "1 validation error for Foo\n"
            "  Input should be a valid dictionary or instance of Foo [type=model_type, input_value=None, "
            "input_type=NoneType]");
}

TEST(Record, NestedRecordsPrefixTheirLocation) {
  try {
    // The first element fails inside one of its fields and the second is no mapping at all. Both
    // are reported, so reading the list goes on after a bad element, and each inner location is
    // put behind foos and the element's index. The title stays that of the outer record, Bar.
    Bar::from_json(Json::parse(R"({"foos": [{"name": "a", "size": "q"}, 5], "note": null})"));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.str(),
              "2 validation errors for Bar\n"
              "foos.0.size\n  Input should be a valid integer, unable to parse string as an integer "
              "[type=int_parsing, input_value='q', input_type=str]\n"
              "foos.1\n  Input should be a valid dictionary or instance of Foo [type=model_type, input_value=5, "
              "input_type=int]");
  }
  // An empty list satisfies a required field; only an absent key counts as missing.
  auto bar = Bar::from_json(Json::parse(R"({"foos": [], "note": null})"));
  EXPECT_FALSE(bar.note.has_value());
}

// Record for the masking tests. The key and spares fields are secret by type, retries is a plain
// field whose failure can bring the other values into the message, and url carries credentials
// inside ordinary text.
struct Login {
  zintra_core::SecretStr key;
  std::vector<zintra_core::SecretStr> spares;
  std::int64_t retries = 0;
  std::string url;

  static Login from_json(const Json& data) {
    // Names the mode explicitly; the readers above, made with two arguments, reject unknown keys
    // as well.
    RecordReader r(data, "Login", RecordReader::Extra::forbid);
    Login login;
    login.retries = r.required<std::int64_t>("retries");  // read first: its error comes first
    login.key = r.required<zintra_core::SecretStr>("key");
    login.spares = r.optional<std::vector<zintra_core::SecretStr>>("spares", {});
    login.url = r.optional<std::string>("url", "");
    r.finish();
    return login;
  }
};

// Unlike pydantic, a record error shows no secret: a SecretStr field is masked whichever field
// failed, entries named as credentials are masked, and URLs are redacted.
TEST(Record, ErrorsMaskSecretsAndRedactUrlsWhateverFieldFailed) {
  auto text_of = [](const Json& data) {
    try {
      Login::from_json(data);
    } catch (const ValidationError& e) {
      return e.str();
    }
    // Without a declared return type, the returns of a lambda must all deduce the same type, so
    // the literal is wrapped to match e.str().
    return std::string("<no error>");
  };
  struct Case {
    Json input;
    std::string text;
  };
  // When retries is missing, the message shows the whole input, and key must be masked inside it.
  // A numeric key of 12345 is reported with input_type=str because the mask text has replaced the
  // number. The entries password and api_key are not fields of Login, so they are masked by name
  // alone. Redacting a URL replaces the user part and drops the query. The list {"ok", 7} becomes
  // a JSON array, and only its index 1 fails.
  const std::vector<Case> cases = {
      {{{"key", "s3cret"}, {"retries", "x"}},
       "1 validation error for Login\nretries\n  Input should be a valid integer, unable to parse string as an "
       "integer [type=int_parsing, input_value='x', input_type=str]"},
      {{{"key", "s3cret"}},
       "1 validation error for Login\nretries\n  Field required [type=missing, input_value={'key': '**********'}, "
       "input_type=dict]"},
      {{{"key", 12345}, {"retries", 1}, {"spares", {"ok", 7}}},
       "2 validation errors for Login\nkey\n  Input should be a valid string [type=string_type, "
       "input_value='**********', input_type=str]\nspares.1\n  Input should be a valid string [type=string_type, "
       "input_value='**********', input_type=str]"},
      {{{"key", "k"}, {"retries", "https://u:pw@h.example/x?t=1"}},
       "1 validation error for Login\nretries\n  Input should be a valid integer, unable to parse string as an "
       "integer [type=int_parsing, input_value='https://***@h.example/x', input_type=str]"},
      {{{"url", "https://u:pw@h/x"}, {"key", "k"}},
       "1 validation error for Login\nretries\n  Field required [type=missing, input_value={'url': "
       "'https://***@h/x', 'key': '**********'}, input_type=dict]"},
      {{{"key", "k"}, {"retries", 1}, {"password", "pw"}, {"extra", {{"api_key", "k2"}}}},
       "2 validation errors for Login\npassword\n  Extra inputs are not permitted [type=extra_forbidden, "
       "input_value='**********', input_type=str]\nextra\n  Extra inputs are not permitted [type=extra_forbidden, "
       "input_value={'api_key': '**********'}, input_type=dict]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(text_of(c.input), c.text);
  }
}

TEST(Record, LongInputReprsAreShortenedAtCharacterBoundaries) {
  auto text_of = [](const Json& size) { return error_text(Json{{"name", "n"}, {"size", size}}); };
  const std::string prefix = "1 validation error for Foo\nsize\n  ";
  // The quoted text is 72 bytes long. What remains is 25 bytes in front (the quote and 24
  // letters), three dots, and 24 bytes behind (23 letters and the quote).
  EXPECT_EQ(text_of(std::string(70, 'x')),
            prefix + "Input should be a valid integer, unable to parse string as an integer [type=int_parsing, "
                     "input_value='xxxxxxxxxxxxxxxxxxxxxxxx...xxxxxxxxxxxxxxxxxxxxxxx', input_type=str]");
  std::string e_acute;
  for (int i = 0; i < 40; ++i) e_acute += "\u00e9";
  // Each é takes two bytes. In front, the 7 bytes of {'a': ' and nine letters make 25; behind,
  // eleven letters and the closing quote and brace make 24. Both cuts fall exactly between
  // characters here.
  EXPECT_EQ(text_of(Json{{"a", e_acute}}),
            prefix + "Input should be a valid integer [type=int_type, input_value={'a': '\u00e9\u00e9\u00e9\u00e9"
                     "\u00e9\u00e9\u00e9\u00e9\u00e9...\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                     "\u00e9'}, input_type=dict]");
  // The leading letter moves the front cut into the middle of a character. Quote and letter take 2
  // bytes and each emoji 4, so five emoji end at byte 22 and a sixth would end at 26, past the 25
  // allowed. Behind, five emoji and the quote take 21 of 24 bytes. A partly fitting character is
  // dropped whole.
  std::string emoji = "a";
  for (int i = 0; i < 40; ++i) emoji += "\U0001F600";
  EXPECT_EQ(text_of(emoji),
            prefix + "Input should be a valid integer, unable to parse string as an integer [type=int_parsing, "
                     "input_value='a\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600...\U0001F600\U0001F600"
                     "\U0001F600\U0001F600\U0001F600', input_type=str]");
}

// Details read from a latin-1 page or a binary body are kept as valid UTF-8, each stray byte as
// U+FFFD, in errors() and in the text.
TEST(Record, ErrorDetailsAreValidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The detail is built by hand as location, type, message, input and a flag that the input is to
  // be shown. The literal is split after \xDF because a hex escape takes as many hex digits as
  // follow, and would swallow the e.
  const ValidationError error(
      "Foo", {{Json::array({"caf\xE9", 0}), "value_error", "Value error, Stra\xDF" "e", Json{{"body", "\x89PNG"}}, true}});
  ASSERT_EQ(error.error_count(), 1u);
  const auto& detail = error.errors()[0];
  EXPECT_EQ(detail.msg, "Value error, Stra" + fffd + "e");
  EXPECT_EQ(detail.loc, Json::array({"caf" + fffd, 0}));
  EXPECT_EQ(detail.input, (Json{{"body", fffd + "PNG"}}));
  // dump() throws by default on text that is not valid UTF-8, so this fails if a stray byte is
  // left in any of the three parts.
  EXPECT_NO_THROW((Json{{"loc", detail.loc}, {"msg", detail.msg}, {"input", detail.input}}.dump()));
  EXPECT_EQ(error.str(), "1 validation error for Foo\ncaf" + fffd + ".0\n  Value error, Stra" + fffd +
                             "e [type=value_error, input_value={'body': '" + fffd + "PNG'}, input_type=dict]");
  // The same replacement must hold for a value that reached the error through a reader, not just
  // for details passed to the constructor.
  EXPECT_EQ(error_text(Json{{"name", "n"}, {"size", "caf\xE9"}}),
            "1 validation error for Foo\nsize\n  Input should be a valid integer, unable to parse string as an "
            "integer [type=int_parsing, input_value='caf" + fffd + "', input_type=str]");
}

// One conversion case: input, and either the expected value (as JSON) or the error type.
struct Case {
  // JSON text, not the value itself: "1" is the number 1, while a JSON string needs its own
  // quotes, as in R"("1")".
  const char* input;
  const char* expected;  // JSON of the value, or nullptr
  // Rows for accepted input leave this out, and aggregate initialization then makes it null, so an
  // unexpected error is caught by the check in check_cases.
  const char* error_type;
};

// Runs each row through the converter for T. A returned value needs a non-null expected and a
// thrown error needs a non-null error_type, so a row that goes the wrong way fails in either
// direction. A failed ASSERT_NE leaves this function, so the remaining rows of that table are not
// run.
template <class T>
void check_cases(const std::vector<Case>& cases) {
  using zintra_core::types::FieldConverter;
  for (const auto& c : cases) {
    const Json input = Json::parse(c.input);
    try {
      T value = FieldConverter<T>::convert(input);
      ASSERT_NE(c.expected, nullptr) << c.input << " unexpectedly accepted";
      // Both sides are compared as JSON, where numbers are equal by value across integer and
      // float, so a row does not check which number type was stored. A boolean still differs from
      // 1.
      EXPECT_EQ(Json(value), Json::parse(c.expected)) << c.input;
    } catch (const ValidationError& e) {
      ASSERT_NE(c.error_type, nullptr) << c.input << ": " << e.str();
      EXPECT_EQ(e.errors().at(0).type, c.error_type) << c.input;
    }
  }
}

TEST(FieldConverter, Bool) {
  // Text is matched without regard to case but is not trimmed, so " yes" fails. Among numbers just
  // 0 and 1 are accepted: 2 and 2.0 give bool_parsing, while the fractional 0.5 gives bool_type.
  check_cases<bool>({{"true", "true"}, {"1", "true"}, {"0", "false"}, {"1.0", "true"}, {"0.0", "false"},
                     {R"("yes")", "true"}, {R"("Off")", "false"}, {R"("T")", "true"}, {R"("n")", "false"},
                     {R"(" yes")", nullptr, "bool_parsing"}, {R"("")", nullptr, "bool_parsing"},
                     {R"("2")", nullptr, "bool_parsing"}, {"2", nullptr, "bool_parsing"},
                     {"2.0", nullptr, "bool_parsing"}, {"0.5", nullptr, "bool_type"}, {"null", nullptr, "bool_type"},
                     {"[]", nullptr, "bool_type"}});
}

TEST(FieldConverter, Int) {
  // Text may have outer whitespace, a sign, leading zeros, single underscores between digits and a
  // fraction of zeros: "1.00" gives 1, but "1.", ".0" and "1.5" fail. Exponents and non-ASCII
  // digits are refused. A whole number too large for 64 signed bits, such as 1e20, gives
  // int_parsing_size rather than int_from_float.
  check_cases<std::int64_t>({{"5", "5"}, {"true", "1"}, {"3.0", "3"}, {"-0.0", "0"}, {R"(" 12 ")", "12"},
                             {R"("+3")", "3"}, {R"("1_0")", "10"}, {R"("1.00")", "1"},
                             {R"("007")", "7"}, {R"("\t5\n")", "5"}, {R"(".0")", nullptr, "int_parsing"},
                             {"9223372036854775807", "9223372036854775807"},
                             {R"("1.5")", nullptr, "int_parsing"}, {R"("1.")", nullptr, "int_parsing"},
                             {R"("1__0")", nullptr, "int_parsing"}, {R"("1e3")", nullptr, "int_parsing"},
                             {R"("\uff11")", nullptr, "int_parsing"}, {R"("")", nullptr, "int_parsing"},
                             {"1.5", nullptr, "int_from_float"}, {"1e20", nullptr, "int_parsing_size"},
                             {"18446744073709551615", nullptr, "int_parsing_size"}, {"null", nullptr, "int_type"},
                             {"{}", nullptr, "int_type"}});
  // 4294967296 is 2 to the power 32: it fits the 64-bit type but not int, and the narrower type
  // reports int_type instead of int_parsing_size. A negative value for unsigned is treated the
  // same way.
  check_cases<int>({{"7", "7"}, {"4294967296", nullptr, "int_type"}});
  check_cases<unsigned>({{"7", "7"}, {"-1", nullptr, "int_type"}});
  // JSON has no notation for infinity, so this case cannot be a row of the table and passes the
  // double directly.
  EXPECT_THROW(zintra_core::types::FieldConverter<std::int64_t>::convert(std::numeric_limits<double>::infinity()),
               ValidationError);
}

TEST(FieldConverter, FloatStringListOptional) {
  // Float text is looser than integer text: it takes an exponent and a leading dot, so "+.5e1" is
  // 0.5 times 10, or 5.0. A no-break space is trimmed like other whitespace, but non-ASCII digits
  // are still refused.
  check_cases<double>({{"1", "1.0"}, {"true", "1.0"}, {R"(" 1.5 ")", "1.5"}, {R"("1_0.5")", "10.5"},
                       {R"("1e5")", "100000.0"}, {R"("\u00a01.5")", "1.5"}, {R"("+.5e1")", "5.0"}, {R"("x")", nullptr, "float_parsing"},
                       {R"("")", nullptr, "float_parsing"}, {R"("\u0661")", nullptr, "float_parsing"},
                       {"null", nullptr, "float_type"}, {"[1]", nullptr, "float_type"}});
  // Strings are strict: a number or boolean is not turned into text.
  check_cases<std::string>({{R"("a")", R"("a")"}, {"1", nullptr, "string_type"}, {"true", nullptr, "string_type"},
                            {"null", nullptr, "string_type"}});
  // A lone string is not taken as a list of its characters or as a list of one.
  check_cases<std::vector<std::string>>({{R"(["a"])", R"(["a"])"}, {R"("a")", nullptr, "list_type"},
                                         {"null", nullptr, "list_type"}});
  using OptionalInt = zintra_core::types::FieldConverter<std::optional<std::int64_t>>;
  EXPECT_EQ(OptionalInt::convert(nullptr), std::nullopt);
  EXPECT_EQ(OptionalInt::convert(3), 3);
  // Anything but null goes by the rules of the inner type, so its error comes through instead of
  // becoming nullopt.
  EXPECT_THROW(OptionalInt::convert("x"), ValidationError);
}

TEST(Record, ValidatorHelpers) {
  try {
    // Throws at once with a single error and needs no reader.
    zintra_core::types::raise_validation_error("Foo", "size", "greater_than_equal",
                                               "Input should be greater than or equal to 0", -1);
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.str(),
              "1 validation error for Foo\nsize\n  Input should be greater than or equal to 0 "
              "[type=greater_than_equal, input_value=-1, input_type=int]");
  }
  Json data{{"size", -1}, {"extra", true}};
  // With Extra::ignore the unknown key raises no error, though it still appears when the whole
  // input is shown.
  RecordReader r(data, "Foo", RecordReader::Extra::ignore);
  auto size = r.required<std::int64_t>("size");
  // -1 is a valid integer, so the read succeeds and the range rule is a separate step. A failed
  // check is recorded, not thrown, and shows the value found under the named field.
  r.check(size >= 0, "size", "greater_than_equal", "Input should be greater than or equal to 0");
  // An empty field name places the error on the record as a whole: it has no location line, and
  // its input is the entire object.
  r.check(false, "", "value_error", "Value error, bad combination");
  EXPECT_FALSE(r.ok());
  try {
    r.finish();
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.str(),
              "2 validation errors for Foo\nsize\n  Input should be greater than or equal to 0 "
              "[type=greater_than_equal, input_value=-1, input_type=int]\n"
              "  Value error, bad combination [type=value_error, input_value={'size': -1, 'extra': True}, "
              "input_type=dict]");
  }
  // An error without input shows no input_value/input_type.
  EXPECT_EQ(ValidationError::render("Foo", {{Json::array({"a", 0}), "t", "msg", nullptr, false}}),
            "1 validation error for Foo\na.0\n  msg [type=t]");
}

TEST(Record, Repr) {
  using zintra_core::types::record_repr;
  // Values are passed already formatted and are joined as they stand, so quoting a string is up to
  // the caller.
  EXPECT_EQ(record_repr("Foo", {{"name", zintra_core::pyfmt::repr("it's")},
                                {"size", "3"},
                                {"role", zintra_core::enums::repr(Role::USER)}}),
            "Foo(name=\"it's\", size=3, role=<Role.USER: 'user'>)");
  EXPECT_EQ(record_repr("Empty", {}), "Empty()");
}

TEST(Record, PythonTypeNames) {
  EXPECT_EQ(zintra_core::types::python_type_name(nullptr), "NoneType");
  EXPECT_EQ(zintra_core::types::python_type_name(true), "bool");
  // The JSON library stores unsigned and signed numbers as separate kinds; both must be named int.
  EXPECT_EQ(zintra_core::types::python_type_name(1u), "int");
  EXPECT_EQ(zintra_core::types::python_type_name(1.0), "float");
  EXPECT_EQ(zintra_core::types::python_type_name("s"), "str");
  EXPECT_EQ(zintra_core::types::python_type_name(Json::array()), "list");
  EXPECT_EQ(zintra_core::types::python_type_name(Json::object()), "dict");
}

}  // namespace record_test
