/*
 * Checks the record that holds the JWE settings: which mappings it accepts, the key length it
 * derives from the algorithm pair, and the exact text of each refusal. A table of mappings goes
 * through from_json(), and each row ends either in a key length or in a validation error. On both
 * paths the printed forms are searched for the secret, which must stay masked. The second test
 * covers the defaults, the independence of copies, and construction from fields in place of a
 * mapping.
 */
#include <gtest/gtest.h>

#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/schema/datasaur.hpp"

namespace zintra_ridizirad::lm_invoker::datasaur {
namespace {

using zintra_core::Json;
using zintra_core::SecretStr;
using zintra_core::ValidationError;

// A distinctive text that would not turn up by chance in a printed record, so a search hit means
// the secret itself was printed.
constexpr const char* kSecret = "canary-s3cret-do-not-print";

// How each mapping fares: the key length it derives, or the validation text it is refused with.
// Every text, the record's and the error's, is checked for the secret.
TEST(DatasaurJWEConfig, ValidatesAndDerivesTheKeyLength) {
  struct Case {
    std::string label;
    Json data;
    std::optional<int> key_len;  // nullopt: refused with `error`
    std::string error;
  };
  // Starts from a valid secret and lets the extras add to it, so a row shows just the settings it
  // is about.
  const auto with = [](Json extra) {
    Json data{{"secret", kSecret}};
    data.update(extra);
    return data;
  };
  // With "dir" the key length follows enc, and the CBC-HS names need a double-sized key:
  // A128CBC-HS256 takes 16 bytes for encryption and 16 for the MAC, 32 in all. With a key-wrap
  // algorithm alg alone decides, so A192GCMKW gives 24 even beside a nonsense enc. Names are
  // case-sensitive. Field errors come before the pair check, which is why the row with bad claims
  // and "DIR" reports the claims alone.
  const std::vector<Case> datasaur_cases = {
      {"defaults", with(Json::object()), 32, ""},
      {"dir A128GCM", with({{"enc", "A128GCM"}}), 16, ""},
      {"dir A192GCM", with({{"enc", "A192GCM"}}), 24, ""},
      {"dir A128CBC-HS256", with({{"enc", "A128CBC-HS256"}}), 32, ""},
      {"dir A192CBC-HS384", with({{"enc", "A192CBC-HS384"}}), 48, ""},
      {"dir A256CBC-HS512", with({{"enc", "A256CBC-HS512"}}), 64, ""},
      {"A192GCMKW whatever enc holds", with({{"alg", "A192GCMKW"}, {"enc", "nonsense"}}), 24, ""},
      {"A128KW", with({{"alg", "A128KW"}, {"enc", "A256GCM"}}), 16, ""},
      {"expires 1", with({{"expires_in_seconds", 1}}), 32, ""},
      {"DIR is no dir", with({{"alg", "DIR"}}), std::nullopt,
       "1 validation error for DatasaurJWEConfig\n"
       "  Value error, Unsupported JWE configuration: alg='DIR', enc='A256GCM'. Use a supported JWE algorithm and "
       "encryption and retry. [type=value_error, input_value={'secret': '**********', 'alg': 'DIR'}, "
       "input_type=dict]"},
      {"a key-wrap name as enc", with({{"enc", "A256KW"}}), std::nullopt,
       "1 validation error for DatasaurJWEConfig\n"
       "  Value error, Unsupported JWE configuration: alg='dir', enc='A256KW'. Use a supported JWE algorithm and "
       "encryption and retry. [type=value_error, input_value={'secret': '**********', 'enc': 'A256KW'}, "
       "input_type=dict]"},
      {"expires 0", with({{"expires_in_seconds", 0}}), std::nullopt,
       "1 validation error for DatasaurJWEConfig\nexpires_in_seconds\n"
       "  Input should be greater than 0 [type=greater_than, input_value=0, input_type=int]"},
      {"expires not a number", with({{"expires_in_seconds", "soon"}}), std::nullopt,
       "1 validation error for DatasaurJWEConfig\nexpires_in_seconds\n"
       "  Input should be a valid integer, unable to parse string as an integer [type=int_parsing, "
       "input_value='soon', input_type=str]"},
      {"no secret", Json{{"issuer", "x"}}, std::nullopt,
       "1 validation error for DatasaurJWEConfig\nsecret\n"
       "  Field required [type=missing, input_value='**********', input_type=str]"},
      {"claims not a mapping", with({{"claims", Json::array()}, {"alg", "DIR"}}), std::nullopt,
       "1 validation error for DatasaurJWEConfig\nclaims\n"
       "  Input should be a valid dictionary [type=dict_type, input_value=[], input_type=list]"},
      {"secret not a string, the pair unchecked", Json{{"secret", 5}, {"enc", "A256KW"}}, std::nullopt,
       "1 validation error for DatasaurJWEConfig\nsecret\n"
       "  Input should be a valid string [type=string_type, input_value='**********', input_type=str]"},
  };
  for (const auto& c : datasaur_cases) {
    SCOPED_TRACE(c.label);
    try {
      const auto config = DatasaurJWEConfig::from_json(c.data);
      // An assertion leaves the whole test, so a wrongly accepted row also ends the rows after it.
      ASSERT_TRUE(c.key_len) << "accepted";
      EXPECT_EQ(config.key_len(), *c.key_len);
      EXPECT_EQ(config.repr().find(kSecret), std::string::npos);
      EXPECT_EQ(config.to_json().dump().find(kSecret), std::string::npos);
    } catch (const ValidationError& error) {
      ASSERT_FALSE(c.key_len) << error.what();
      EXPECT_EQ(std::string(error.what()), c.error);
      // The error object keeps the offending input as well as its text, so that copy must be
      // masked too.
      EXPECT_EQ(Json(error.errors().front().input).dump().find(kSecret), std::string::npos);
      if (error.errors().front().type == "value_error") {
        try {
          // Rethrowing is the way to get at the type of a stored exception. A cause of another
          // type would escape the handler and fail the test.
          std::rethrow_exception(error.cause());
        } catch (const exceptions::RidiziradValueError& cause) {
          // The validation message is the cause's own text behind a fixed prefix.
          EXPECT_EQ("Value error, " + std::string(cause.what()), error.errors().front().msg);
        }
      }
    }
  }
}

TEST(DatasaurJWEConfig, DefaultsPrintingAndClaims) {
  const DatasaurJWEConfig config{SecretStr(kSecret)};
  EXPECT_EQ(config.secret().get_secret_value(), kSecret);
  EXPECT_EQ(config.claims(), Json::object());
  EXPECT_EQ(config.issuer(), "vudureve");
  EXPECT_EQ(config.expires_in_seconds(), 3600);
  EXPECT_EQ(config.alg(), "dir");
  EXPECT_EQ(config.enc(), "A256GCM");
  EXPECT_EQ(config.key_len(), 32);
  EXPECT_EQ(config.repr(),
            "DatasaurJWEConfig(secret=SecretStr('**********'), claims={}, issuer='vudureve', "
            "expires_in_seconds=3600, alg='dir', enc='A256GCM')");

  // A misspelt key is dropped and its field keeps its default.
  const auto misspelt = DatasaurJWEConfig::from_json({{"secret", kSecret}, {"isuer", "other"}});
  EXPECT_EQ(misspelt.issuer(), "vudureve");
  // The secret is written masked, so this output cannot be used to rebuild the record: reading it
  // back would take the asterisks as the secret.
  EXPECT_EQ(misspelt.to_json(), (Json{{"secret", "**********"},
                                      {"claims", Json::object()},
                                      {"issuer", "vudureve"},
                                      {"expires_in_seconds", 3600},
                                      {"alg", "dir"},
                                      {"enc", "A256GCM"}}));

  // Records built without claims do not share one map, nor do copies share theirs.
  DatasaurJWEConfig first = DatasaurJWEConfig::from_json({{"secret", kSecret}});
  const DatasaurJWEConfig second = DatasaurJWEConfig::from_json({{"secret", kSecret}});
  // Compares addresses and not contents, since two empty maps would be equal even if they were
  // shared.
  EXPECT_NE(&first.claims(), &second.claims());
  const DatasaurJWEConfig with_claims({.secret = SecretStr(kSecret), .claims = {{"team", 7}}});
  // Assignment replaces the claims of `first`; `second`, built from the same mapping, must stay
  // empty.
  first = with_claims;
  EXPECT_EQ(first.claims(), (Json{{"team", 7}}));
  EXPECT_EQ(second.claims(), Json::object());

  // The record built from fields validates as the mapping does.
  EXPECT_THROW(DatasaurJWEConfig({.secret = SecretStr(kSecret), .expires_in_seconds = 0}), ValidationError);
  // An unknown algorithm is refused by the constructor as well, so neither way of building a
  // record skips the pair check.
  EXPECT_THROW(DatasaurJWEConfig({.secret = SecretStr(kSecret), .alg = "A256KW2"}), ValidationError);
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker::datasaur
