#include "zintra_core/text/known_secrets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/text/redact.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/types/secret.hpp"
#include "zintra_core/types/str_enum.hpp"

namespace zintra_core::text {
namespace {

// Distinct from every other test's texts, so that nothing else in the process knows it.
const std::string kSecret = "kn0wn-s3cret-for-blanking";

bool holds(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string dump(const Json& value) { return value.dump(); }

// Every place a text becomes something a caller can see, each given the secret as outside data
// (a server's echo) by a layer that never named it: the secret is known because a SecretStr of it
// lives, and no row may show it.
TEST(KnownSecrets, EveryTextACallerCanSeeIsBlanked) {
  struct Row {
    std::string name;
    std::function<std::string()> text;
  };
  const std::string echo = "denied for Bearer " + kSecret + " (" + kSecret + ")";
  const std::vector<Row> rows = {
      {"a built-in error's message", [&] { return std::string(ValueError(echo).what()); }},
      {"a message set later", [&] {
         RuntimeError error("x");
         error.set_message(echo);
         return error.str();
       }},
      {"an error group's message", [&] { return std::string(ErrorGroup(echo, {}).what()); }},
      {"a base error's message and debug information", [&] {
         BaseError error(echo, Json{{"body", echo}, {echo, 1}, {"list", {echo}}});
         return error.message() + dump(error.debug_info());
       }},
      {"an outside error's message and attributes", [&] {
         ExternalError error("x.Error", echo, Json{{"response", {{"text", echo}, {"headers", {{"x-echo", echo}}}}}});
         return error.message() + dump(error.attributes());
       }},
      {"a validation error's details", [&] {
         ValidationError error("Foo", {{Json::array({echo}), "string_type", echo, Json{{"v", echo}}, true}});
         std::string out = error.what();
         for (const auto& detail : error.errors()) out += dump(detail.loc) + detail.msg + dump(detail.input);
         return out;
       }},
      {"a log record", [&] {
         logging::LogCapture capture;
         const logging::Level before = LoggerManager::level();
         LoggerManager::set_level(logging::Level::debug);
         LoggerManager().get_logger("known_secrets_test").debug(echo);
         LoggerManager::set_level(before);
         std::string out;
         for (const auto& record : capture.records()) out += record.text;
         return out;
       }},
      {"an unknown enum value", [&] {
         try {
           enums::raise_invalid_value(echo, "DMQuestionType");
         } catch (const ValueError& e) {
           return std::string(e.what());
         }
         return std::string();
       }},
      {"an outside text cut across the secret", [&] {
         std::string text = std::string(100, 'a') + kSecret + std::string(1000, 'b');
         cut_error_text(text, 110);
         return text;
       }},
      {"the head of an outside text cut across the secret", [&] {
         return blanked_head(std::string(100, 'a') + kSecret + std::string(1000, 'b'), {}, 110);
       }},
      {"an outside value quoted", [&] { return quoted_outside_value(echo); }},
      {"an outside value quoted through repr, escapes and all", [&] {
         return quoted_outside_repr(Json::array({echo + "\n'", Json{{echo, echo}}}));
       }},
  };
  SecretStr held(kSecret);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = row.text();
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(holds(text, kSecret)) << text;
    EXPECT_FALSE(holds(text, kSecret.substr(0, 10))) << text;
  }
}

// A secret is known from its first holder to its last, in whatever way its holders are copied,
// moved and assigned; placeholders are never known.
TEST(KnownSecrets, KnownWhileAnyHolderLives) {
  struct Row {
    std::string name;
    std::function<void(std::vector<SecretStr>& holders)> hold;
    bool known_after;  // known once `hold` returned, with the holders it left
  };
  const std::vector<Row> rows = {
      {"one holder", [](auto& h) { h.emplace_back(kSecret); }, true},
      {"gone with its holder", [](auto& h) { SecretStr gone(kSecret); (void)h; }, false},
      {"a copy outlives the original", [](auto& h) {
         SecretStr original(kSecret);
         h.push_back(original);
       }, true},
      {"moved from holder to holder", [](auto& h) {
         SecretStr a(kSecret);
         SecretStr b(std::move(a));
         SecretStr c;
         c = std::move(b);
         h.push_back(std::move(c));
       }, true},
      {"assigned over", [](auto& h) {
         SecretStr a(kSecret);
         SecretStr b(std::string("another-secret-value"));
         b = a;
         h.push_back(b);
       }, true},
      {"replaced by another", [](auto& h) {
         SecretStr a(kSecret);
         a = SecretStr(std::string("another-secret-value"));
         h.push_back(a);
       }, false},
      {"two holders, one let go", [](auto& h) {
         h.emplace_back(kSecret);
         SecretStr second(kSecret);
       }, true},
      {"a URL's user information", [](auto& h) { h = url_secrets("https://user:" + kSecret + "@host.example/v1"); }, true},
      {"a credential query", [](auto& h) { h = url_secrets("https://host.example/sse?token=" + kSecret + "&x=1"); }, true},
      {"a plain query is no secret", [](auto& h) { h = url_secrets("https://host.example/sse?q=" + kSecret); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<SecretStr> holders;
    row.hold(holders);
    EXPECT_EQ(holds(without_known_secrets("echo " + kSecret), kSecret), !row.known_after);
    holders.clear();
    EXPECT_TRUE(holds(without_known_secrets("echo " + kSecret), kSecret)) << "still known with no holder";
  }
  SecretStr placeholder(std::string("EMPTY"));
  EXPECT_EQ(without_known_secrets("EMPTY"), "EMPTY");
}

// A secret that holds another is blanked whole, and a percent-encoded password is known in both
// forms.
TEST(KnownSecrets, LongestFirstAndBothFormsOfAPassword) {
  SecretStr inner(std::string("inner-secret-1"));
  SecretStr outer(std::string("prefix-inner-secret-1-suffix"));
  EXPECT_EQ(without_known_secrets("a prefix-inner-secret-1-suffix b inner-secret-1"), "a ********** b **********");
  auto url = url_secrets("https://user:p%40ss-word-9@host.example/");
  EXPECT_EQ(without_known_secrets("p@ss-word-9 / p%40ss-word-9"), "********** / **********");
}

// Quoted outside values stay short, however large the value.
TEST(KnownSecrets, QuotedValuesAreBounded) {
  const std::string huge(1 << 20, 'x');
  EXPECT_LE(quoted_outside_value(huge).size(), MAX_QUOTED_VALUE_BYTES + 64);
  EXPECT_LE(quoted_outside_repr(huge).size(), MAX_QUOTED_VALUE_BYTES + 64);
  EXPECT_LE(quoted_outside_repr(Json::array({huge, huge})).size(), MAX_QUOTED_VALUE_BYTES + 64);
  EXPECT_EQ(quoted_outside_repr(std::string("x")), "'x'");
  EXPECT_EQ(quoted_outside_repr(Json::array({2.0})), "[2.0]");
}

}  // namespace
}  // namespace zintra_core::text
