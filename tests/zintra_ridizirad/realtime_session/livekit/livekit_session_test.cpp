// The LiveKit session's configuration and access token: credentials from arguments or the
// environment, room and identity, the missing backend, and the HS256 token.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>

#include "livekit_test_kit.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/utils/imports.hpp"
#include "zintra_ridizirad/utils/jwt.hpp"

namespace zintra_ridizirad::realtime_session::livekit_test {
namespace {

using zintra_core::Json;

// The session's protected members, for the tests.
class InspectedSession : public LiveKitRealtimeSession {
 public:
  using LiveKitRealtimeSession::LiveKitRealtimeSession;
  using LiveKitRealtimeSession::validate_credential;
};

// The tests compare this text and the next with the whole of `e.what()`, so a reworded message in
// the session has to be changed here too.
constexpr const char* KEY_MISSING =
    "The `api_key` value is missing. Provide `api_key` or set the 'LIVEKIT_API_KEY' environment variable and retry.";
constexpr const char* SECRET_MISSING =
    "The `api_secret` value is missing. Provide `api_secret` or set the 'LIVEKIT_API_SECRET' environment variable "
    "and retry.";
// Only the notice's beginning: the tests match it with `starts_with`, so more text may follow it
// in the log record.
constexpr const char* BETA_FIRST_LINE =
    "The 'LiveKitRealtimeSession' class is currently in beta and may be subject to changes in the future.";

// One row of the credential table. A non-null `want_error` selects the failing branch, where the
// exact message is compared; otherwise `want_key` and `want_secret` are compared with what the
// session holds.
struct CredentialCase {
  const char* name;
  std::optional<std::string> api_key;
  std::optional<std::string> api_secret;
  const char* env_key;     // nullptr: unset
  const char* env_secret;  // nullptr: unset
  std::string want_key;    // empty: construction fails
  std::string want_secret;
  const char* want_error;
};

// Empty text counts as absent on both levels, in the argument and in the variable. The key is
// checked before the secret, so the row with neither expects only the key's message.
const std::vector<CredentialCase> livekit_credential_cases = {
    {"arguments win over the environment", "k-arg", "s-arg", "k-env", "s-env", "k-arg", "s-arg", nullptr},
    {"an empty argument takes the variable", "", "", "k-env", "s-env", "k-env", "s-env", nullptr},
    {"absent arguments take the variables", std::nullopt, std::nullopt, "k-env", "s-env", "k-env", "s-env", nullptr},
    {"both missing names the key", std::nullopt, std::nullopt, nullptr, nullptr, "", "", KEY_MISSING},
    {"only the secret missing", "k-arg", std::nullopt, nullptr, nullptr, "", "", SECRET_MISSING},
    {"a variable set to the empty text is missing", std::nullopt, "s-arg", "", nullptr, "", "", KEY_MISSING},
    {"an empty secret variable is missing", "k-arg", "", nullptr, "", "", "", SECRET_MISSING},
};

TEST_F(LiveKitTest, CredentialsComeFromArgumentsThenEnvironment) {
  for (const auto& c : livekit_credential_cases) {
    SCOPED_TRACE(c.name);
    // Both guards live inside the loop body, so one row's variables are gone before the next row
    // sets its own.
    ScopedEnv key("LIVEKIT_API_KEY", c.env_key);
    ScopedEnv secret("LIVEKIT_API_SECRET", c.env_secret);
    auto options = session_options();
    options.api_key = c.api_key;
    options.api_secret = c.api_secret;
    // The capture has to exist before the session is built, because the notice is logged by the
    // constructor itself.
    zintra_core::logging::LogCapture logs;
    if (c.want_error) {
      try {
        LiveKitRealtimeSession session(options);
        ADD_FAILURE() << "constructed";
      } catch (const exceptions::RidiziradValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.want_error);
      }
      // The beta notice comes first, whatever fails.
      ASSERT_FALSE(logs.records().empty());
      EXPECT_TRUE(logs.records().front().text.starts_with(BETA_FIRST_LINE));
      continue;
    }
    LiveKitRealtimeSession session(options);
    EXPECT_EQ(session.api_key(), c.want_key);
    EXPECT_EQ(session.api_secret().get_secret_value(), c.want_secret);
    // The protected helper, reached through the subclass, must resolve the key just as the
    // constructor did. The guards above are still in force here, so both look at the same
    // variables.
    EXPECT_EQ(InspectedSession::validate_credential(c.api_key, "api_key", "LIVEKIT_API_KEY"), c.want_key);
  }
}

TEST_F(LiveKitTest, TheEnvironmentIsReadOnceAtConstruction) {
  // An optional lets the session be built inside the block below and outlive the variables it was
  // built from.
  std::optional<InspectedSession> session;
  {
    ScopedEnv key("LIVEKIT_API_KEY", "k-before");
    ScopedEnv secret("LIVEKIT_API_SECRET", "s-before");
    auto options = session_options();
    // `session_options()` fills in both credentials, and an argument wins over the environment, so
    // without these resets the variables would never be consulted.
    options.api_key.reset();
    options.api_secret.reset();
    session.emplace(options);
  }
  // Different values, not unset variables: a late read would show up as "k-after" instead of
  // passing unnoticed or failing for another reason.
  ScopedEnv key("LIVEKIT_API_KEY", "k-after");
  ScopedEnv secret("LIVEKIT_API_SECRET", "s-after");
  EXPECT_EQ(session->api_key(), "k-before");
  EXPECT_EQ(session->api_secret().get_secret_value(), "s-before");
  const std::string token = session->generate_token();
  // The claims are the part between the two dots. For "aaa.bbb.ccc" the dots are at 3 and 7, so
  // the slice starts at 4 and is 7 - 3 - 1 = 3 characters long.
  const auto claims = zintra_core::text::base64url_decode(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
  ASSERT_TRUE(claims);
  EXPECT_EQ(Json::parse(*claims)["iss"], "k-before");
}

TEST_F(LiveKitTest, RoomNameAndIdentityAreIndependentUuidsWhenNotGiven) {
  // Accepts 36 characters with dashes at 8, 13, 18 and 23, lowercase hex digits elsewhere, and the
  // version digit 4 at index 14, which opens the third group.
  const auto is_uuid4 = [](const std::string& text) {
    if (text.size() != 36 || text[14] != '4') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Comparing the two booleans rejects a dash in the wrong place as well as another character
      // where a dash belongs.
      if (dash != (text[i] == '-')) return false;
      if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
      if (!dash && std::isupper(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  // An absent value and an empty one must both lead to generated names.
  for (const std::optional<std::string>& given : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto options = session_options();
    options.room_name = given;
    options.identity = given;
    LiveKitRealtimeSession first(options);
    LiveKitRealtimeSession second(options);
    for (const auto* session : {&first, &second}) {
      EXPECT_TRUE(is_uuid4(session->room_name())) << session->room_name();
      EXPECT_TRUE(is_uuid4(session->identity())) << session->identity();
      seen.insert(session->room_name());
      seen.insert(session->identity());
    }
  }
  // Two kinds of missing value, two sessions each, two names per session: 2 x 2 x 2 = 8. The set
  // drops duplicates, so a room name reused as the identity, or shared by two sessions, would make
  // it smaller.
  EXPECT_EQ(seen.size(), 8u);
  LiveKitRealtimeSession named(session_options());
  EXPECT_EQ(named.room_name(), "room-1");
  EXPECT_EQ(named.identity(), "user-1");
  EXPECT_EQ(named.url(), "ws://127.0.0.1:7880");
}

// A plain `TEST`, since the `LiveKitTest` fixture registers a fake backend for its whole lifetime.
// The options carry credentials, so the absent backend is the only thing left to fail on.
TEST(LiveKitBackend, WithoutABackendTheConstructorRaisesImportErrorAfterTheNotice) {
  ScopedEnv key("LIVEKIT_API_KEY", nullptr);
  zintra_core::logging::LogCapture logs;
  try {
    LiveKitRealtimeSession session(session_options());
    FAIL() << "constructed without a backend";
  } catch (const zintra_core::ImportError& e) {
    EXPECT_EQ(std::string(e.what()), livekit::MISSING_RTC_BACKEND_MESSAGE);
    EXPECT_NE(std::string(e.what()).find("LiveKit RTC backend"), std::string::npos);
  }
  // Exactly one record: the notice was written before the failure and nothing was logged after it.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(logs.records().front().text.starts_with(BETA_FIRST_LINE));
  EXPECT_FALSE(zintra_core::utils::optional_package_available("livekit"));
  // The factories refuse alike.
  EXPECT_THROW(livekit::Room::create(), zintra_core::ImportError);
  {
    // The registration lasts as long as this block. The checks after it show that leaving the
    // block makes the package unavailable again.
    RtcBackendForTests registered(std::make_shared<FakeRtcBackend>());
    EXPECT_TRUE(zintra_core::utils::optional_package_available("livekit"));
    EXPECT_NO_THROW(LiveKitRealtimeSession session(session_options()));
  }
  EXPECT_FALSE(zintra_core::utils::optional_package_available("livekit"));
  EXPECT_THROW(livekit::AudioSource::create(16000, 1), zintra_core::ImportError);
}

TEST(LiveKitToken, HmacSha256TokensMatchTheKnownAnswer) {
  // jwt.io's example token, as every HS256 library writes it for these claims and secret.
  Json claims = Json::object();
  // The order of these assignments matters: the object keeps insertion order, and the signature
  // covers the serialized text, so another order would give another token.
  claims["sub"] = "1234567890";
  claims["name"] = "John Doe";
  claims["iat"] = 1516239022;
  EXPECT_EQ(utils::make_jwt_hs256(claims, "your-256-bit-secret"),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
            "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c");
  // A key longer than SHA-256's block is hashed first (RFC 2104): it still signs.
  EXPECT_NE(utils::make_jwt_hs256(claims, std::string(100, 'k')), utils::make_jwt_hs256(claims, std::string(99, 'k')));
}

TEST_F(LiveKitTest, TheTokenGrantsJoiningTheOneRoomForSixHours) {
  LiveKitRealtimeSession session(session_options());
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  // Clock readings on both sides of the call bracket the token's own time in whole seconds, so the
  // test needs no fixed clock.
  const long long before = now();
  const std::string token = session.generate_token();
  const long long after = now();

  const auto first_dot = token.find('.');
  const auto last_dot = token.rfind('.');
  // Equal positions would mean fewer than two dots, and the slices below would then be
  // meaningless.
  ASSERT_NE(first_dot, last_dot);
  const auto header = zintra_core::text::base64url_decode(token.substr(0, first_dot));
  const auto payload = zintra_core::text::base64url_decode(token.substr(first_dot + 1, last_dot - first_dot - 1));
  ASSERT_TRUE(header && payload);
  EXPECT_EQ(*header, R"({"alg":"HS256","typ":"JWT"})");
  const Json claims = Json::parse(*payload);
  std::vector<std::string> keys;
  for (const auto& [k, v] : claims.items()) keys.push_back(k);
  // The comparison includes the order in which the claims are written, not just which ones there
  // are.
  EXPECT_EQ(keys, (std::vector<std::string>{"video", "iss", "nbf", "exp", "sub"}));
  EXPECT_EQ(claims["video"].dump(), R"({"roomJoin":true,"room":"room-1"})");
  EXPECT_EQ(claims["iss"], "APIkey123");
  EXPECT_EQ(claims["sub"], "user-1");
  const long long nbf = claims["nbf"].get<long long>();
  EXPECT_GE(nbf, before);
  EXPECT_LE(nbf, after);
  // Six hours of 3600 seconds are 21600. The lifetime is measured from `nbf`, so a slow test run
  // can't change it.
  EXPECT_EQ(claims["exp"].get<long long>() - nbf, 21600);
  // The signature is the secret's HMAC of the first two parts.
  EXPECT_EQ(utils::make_jwt_hs256(claims, "secret-of-the-livekit-server-0123456789"), token);
  // Signing the parsed claims again gives the same token only if parsing and writing keep the key
  // order and the number format. This second check shows that the secret really enters the
  // signature.
  EXPECT_NE(utils::make_jwt_hs256(claims, "another-secret-of-the-same-length-0123"), token);
}

}  // namespace
}  // namespace zintra_ridizirad::realtime_session::livekit_test
