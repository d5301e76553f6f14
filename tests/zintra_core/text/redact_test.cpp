#include "zintra_core/text/redact.hpp"

#include <gtest/gtest.h>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/utf8_valid.hpp"

namespace zintra_core::text {
namespace {

TEST(NamesCredential, OneRuleForHeadersKeysAndParameters) {
  const std::vector<std::string> credentials = {
      "Authorization", "Proxy-Authorization", "Cookie", "cookies", "Set-Cookie", "X-Auth", "auth", "oauth_state",
      "pwd", "db_pwd", "passphrase", "password", "passwd", "session", "X-Session-Id", "bearer", "signature",
      "X-Amz-Signature", "jwt", "sig", "x-sig-v", "api_key", "apiKey", "x-api-key", "X-Goog-Api-Key", "access_token",
      "accessToken", "refresh-token", "client_secret", "credentials_info", "SECRET", "Ocp-Apim-Subscription-Key"};
  for (const auto& name : credentials) EXPECT_TRUE(names_credential(name)) << name;
  const std::vector<std::string> plain = {"max_tokens",  "token_usage", "keywords", "key_id",     "model_name",
                                          "base_url",    "timeout",     "design",   "signal",     "Content-Type",
                                          "User-Agent",  "Accept",      "X-Request-Id", "tokenizer", ""};
  for (const auto& name : plain) EXPECT_FALSE(names_credential(name)) << name;
}

TEST(RedactUrl, EverythingBeforeTheLastAtOfTheAuthorityIsUserInformation) {
  struct Case {
    std::string url;
    std::string redacted;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"https://user:pw@h.example:8443/v1/x;p=1?key=abc#f", "https://***@h.example:8443/v1/x",
       "https://***@h.example:8443/v1/x;***?***#***"},
      // Passwords that a standards-conforming split turns into a port, a path, a query or a fragment.
      {"https://user:se/cret@h.example/v1", "https://***@h.example/v1", "https://***@h.example/v1"},
      {"https://user:se?cret@h.example/v1", "https://***@h.example/v1", "https://***@h.example/v1"},
      {"https://user:se#cret@h.example/v1?q=1", "https://***@h.example/v1", "https://***@h.example/v1?***"},
      {"https://user:p@ss@h.example/v1", "https://***@h.example/v1", "https://***@h.example/v1"},
      {"https://@h.example/v1", "https://***@h.example/v1", "https://***@h.example/v1"},
      {"HTTPS://H.example/v1?", "https://H.example/v1", "https://H.example/v1"},
      {"http://[::1]:42171/ok", "http://[::1]:42171/ok", "http://[::1]:42171/ok"},
      {"http://u:p@[::1]:42171/ok", "http://***@[::1]:42171/ok", "http://***@[::1]:42171/ok"},
      {"http://[::1/x", "***", "***"},
      {"user:se/cret@proxy.example:3128", "***@proxy.example:3128", "***@proxy.example:3128"},
      {"mailto:someone@example.com", "***@example.com", "***@example.com"},
      {"example.com/path?q=1", "example.com/path", "example.com/path?***"},
      {"data:text/plain;base64,eA==", "data:text/plain", "data:text/plain;***"},
      {" \thttps://u:p@h/x", "https://***@h/x", "https://***@h/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.redacted);
    EXPECT_EQ(mask_url(c.url), c.masked);
  }
}

TEST(RedactUrl, PartsOfAnAwkwardUrl) {
  const UrlParts parts = split_url_parts("HTTPS://user:a/b?c#d@[::1]:8443/p;x?q=1#f");
  EXPECT_EQ(parts.scheme, "https");
  EXPECT_TRUE(parts.has_userinfo);
  EXPECT_FALSE(parts.userinfo_empty);
  EXPECT_EQ(parts.host, "[::1]");
  EXPECT_EQ(parts.port, "8443");
  EXPECT_EQ(parts.path, "/p;x");
  EXPECT_EQ(parts.query, "q=1");
  EXPECT_EQ(parts.fragment, "f");
  try {
    (void)split_url_parts("https://u:p@[secret/x");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Invalid IPv6 URL");
  }
}

TEST(RedactUrlsIn, RedactsOnlyThePiecesThatMayHoldCredentials) {
  EXPECT_EQ(redact_urls_in("proxy u:pw@p.example:3128 and https://h.example/a?k=1 for bob@example.com"),
            "proxy ***@p.example:3128 and https://h.example/a for bob@example.com");
  EXPECT_EQ(redact_urls_in("plain text: nothing here"), "plain text: nothing here");
}

TEST(BlankSecret, EveryOccurrenceAtAnyDepthButNotAPlaceholder) {
  std::string text = "key sk-abcdefgh rejected; sk-abcdefghsk-abcdefgh";
  blank_secret(text, "sk-abcdefgh");
  EXPECT_EQ(text, "key ********** rejected; ********************");
  std::string local = "EMPTY key for EMPTY";
  blank_secret(local, "EMPTY");  // shorter than MIN_BLANKED_SECRET_LENGTH: a placeholder
  EXPECT_EQ(local, "EMPTY key for EMPTY");
  Json body = {{"error", {{"message", "bad key sk-abcdefgh"}, {"list", {"sk-abcdefgh", 3}}}}};
  blank_secret(body, "sk-abcdefgh");
  EXPECT_EQ(body, (Json{{"error", {{"message", "bad key **********"}, {"list", {"**********", 3}}}}}));
  // A key echoed as a member name: the member keeps its place under the blanked name.
  Json named = {{"a", 1}, {"for sk-abcdefgh", {{"sk-abcdefgh", "sk-abcdefgh"}}}, {"z", 2}};
  blank_secret(named, "sk-abcdefgh");
  EXPECT_EQ(named.dump(), R"({"a":1,"for **********":{"**********":"**********"},"z":2})");
}

// The head of a text with its secrets blanked before the cut: a key starting anywhere around the
// cut leaves no prefix behind, a cut never splits a UTF-8 character, and the cut is marked.
TEST(BlankedHead, NoPrefixOfAKeyAcrossTheCut) {
  const std::string key = "sk-CANARY-abcdefghijklmnop";
  const std::size_t limit = 64;
  for (std::size_t start = limit - key.size() - 2; start <= limit + 2; ++start) {
    const std::string text = std::string(start, 'x') + key + std::string(40, 'y');
    const std::string head = blanked_head(text, {key}, limit);
    SCOPED_TRACE(start);
    EXPECT_EQ(head.find("sk-"), std::string::npos) << head;
    EXPECT_NE(head.find(" ... [cut: " + std::to_string(text.size()) + " bytes in all]"), std::string::npos) << head;
    EXPECT_LE(head.find(" ... [cut"), limit);
  }
  EXPECT_EQ(blanked_head("short sk-CANARY-abcdefghijklmnop", {key}, limit), "short **********");
  // A two-byte character across the cut is left out whole.
  EXPECT_EQ(blanked_head(std::string(63, 'a') + "\xC3\xA9" "b", {}, limit, false), std::string(63, 'a'));
  std::string text = std::string(63, 'a') + "\xC3\xA9" "b";
  cut_error_text(text, limit);
  EXPECT_EQ(text, std::string(63, 'a') + " ... [cut: 66 bytes in all]");
}

// Bytes that are not UTF-8 (a PNG body, a latin-1 page) become U+FFFD in the head, which then
// takes three bytes where the text had one: the head stays within the limit, valid, and says
// whether anything of the text was left out.
TEST(BlankedHead, ValidUtf8WithinTheLimit) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string key = "sk-CANARY-abcdefghijklmnop";
  const std::string png = "\x89PNG\r\n\x1A\n";
  struct HeadRow {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string head;  // without the mark
    bool left_out;
  };
  std::string pngs;
  for (int i = 0; i < 100; ++i) pngs += png;
  const std::vector<HeadRow> rows = {
      {"latin-1 within the limit", "caf\xE9", 64, "caf" + fffd, false},
      {"replacements near the limit", std::string(60, 'a') + "\xE9\xE9\xE9" + std::string(10, 'b'), 64,
       std::string(60, 'a') + fffd, true},
      {"a PNG body", pngs, 16, fffd + "PNG\r\n\x1A\n" + fffd + "PNG", true},
      {"a short text that grows past the limit", "caf\xE9\xE9\xE9", 8, "caf" + fffd, true},
      {"a long text whole once its secret is blanked", "key " + key + " rejected", 30, "key ********** rejected", false},
      {"a text ending in a secret", "ab" + key, 5, "ab***", false},
      {"a secret after invalid bytes, the mask cut", std::string(20, '\xFF') + key + "tail", 64,
       [&] {
         std::string head;
         for (int i = 0; i < 20; ++i) head += fffd;
         return head + "****";
       }(),
       true},
      {"a sequence cut short by a secret", "ab\xE2\x82" + key + "cd", 64, "ab" + fffd + fffd + "**********cd", false},
      {"a character across the limit", std::string(62, 'a') + "\xE2\x82\xAC" + "b", 64, std::string(62, 'a'), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool left_out = !row.left_out;
    EXPECT_EQ(blanked_head(row.text, {key}, row.limit, false, &left_out), row.head);
    EXPECT_EQ(left_out, row.left_out);
    const std::string marked = blanked_head(row.text, {key}, row.limit);
    EXPECT_EQ(marked, row.left_out ? row.head + " ... [cut: " + std::to_string(row.text.size()) + " bytes in all]" : row.head);
  }
}

// Every limit over texts that mix every kind of byte: the head is a start of the whole blanked
// text, valid, within the limit, and left out exactly when some of the text is missing from it.
TEST(BlankedHead, EveryLimitOverMixedBytes) {
  const std::string key = "sk-CANARY-abcdefghijklmnop";
  const std::vector<std::string> texts = {
      "caf\xE9 \x89PNG\r\n\x1A\n \xE2\x82\xAC " + key + " Stra\xDF" "e \xF0\x9F\x98\x80 \xED\xA0\x80 end",
      "ab\xFF" + key,
      "\xC3" + key + "\xA9\xF0\x9F\x98",
  };
  for (const auto& text : texts) {
    bool whole_left_out = true;
    const std::string whole = blanked_head(text, {key}, 1000, false, &whole_left_out);
    ASSERT_FALSE(whole_left_out);
    ASSERT_TRUE(is_valid_utf8(whole));
    ASSERT_EQ(whole.find("sk-"), std::string::npos);
    for (std::size_t limit = 0; limit <= whole.size() + 2; ++limit) {
      SCOPED_TRACE(testing::PrintToString(text) + " at " + std::to_string(limit));
      bool left_out = false;
      const std::string head = blanked_head(text, {key}, limit, false, &left_out);
      EXPECT_LE(head.size(), limit);
      EXPECT_TRUE(is_valid_utf8(head));
      ASSERT_TRUE(whole.starts_with(head));
      // What is missing is a mask's asterisks at most, unless something is left out.
      EXPECT_EQ(left_out, whole.find_first_not_of('*', head.size()) != std::string::npos);
      // Only what does not fit is left out: the next character, of at most four bytes.
      if (left_out) {
        EXPECT_GT(head.size() + 4, limit);
      }
    }
  }
}

// Cutting a text that is not UTF-8 keeps every character of it whole; what is left is made valid
// when it becomes an error's text.
TEST(CutErrorText, InvalidBytesAroundTheCut) {
  struct CutRow {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string head;  // before the mark
  };
  const std::vector<CutRow> rows = {
      {"a stray byte before a character across the cut", std::string(62, 'a') + "\x80\xE2\x82\xAC" + "zz", 64,
       std::string(62, 'a') + "\x80"},
      {"a latin-1 byte at the cut", "caf\xE9 au lait", 4, "caf\xE9"},
      {"a run of stray continuation bytes", "ab\x80\x80\x80\x80\x80" "c", 5, "ab"},
      {"a four-byte character across the cut", "\xFF\xF0\x9F\x98\x80" "b", 3, "\xFF"},
      {"a PNG body", "\x89PNG\r\n\x1A\n\x89PNG", 9, "\x89PNG\r\n\x1A\n\x89"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = row.text;
    cut_error_text(text, row.limit);
    EXPECT_EQ(text, row.head + " ... [cut: " + std::to_string(row.text.size()) + " bytes in all]");
    make_valid_utf8(text);
    EXPECT_TRUE(is_valid_utf8(text));
  }
}

// A JSON body bounded: a long text takes what is left, the short fields after it stay, members
// past the budget are dropped with a marker.
TEST(CutErrorJson, KeepsShortFieldsAndBoundsTheRest) {
  Json body = {{"error", {{"message", std::string(10000, 'm')}, {"type", "invalid_request_error"}}}};
  cut_error_json(body, 1000);
  EXPECT_EQ(body["error"]["type"], "invalid_request_error");
  EXPECT_LT(body["error"]["message"].get<std::string>().size(), 1000u);
  EXPECT_NE(body["error"]["message"].get<std::string>().find("[cut: 10000 bytes in all]"), std::string::npos);
  Json many = Json::array();
  for (int i = 0; i < 100000; ++i) many.push_back(i);
  cut_error_json(many, 1000);
  EXPECT_LT(many.dump().size(), 2000u);
  EXPECT_NE(many.back().get<std::string>().find("more items]"), std::string::npos);
  Json small = {{"a", "b"}, {"c", {1, 2}}};
  const Json before = small;
  cut_error_json(small, 1000);
  EXPECT_EQ(small, before);
}

TEST(RedactCredentials, MasksCredentialEntriesAndRedactsUrlsAtAnyDepth) {
  Json value = {{"api_key", "k"},
                {"nested", {{"list", {Json{{"Cookie", {{"a", 1}}}}, "https://u:p@h.example/x?t=1"}}}},
                {"max_tokens", 5}};
  redact_credentials(value);
  EXPECT_EQ(value, (Json{{"api_key", "**********"},
                          {"nested", {{"list", {Json{{"Cookie", "**********"}}, "https://***@h.example/x"}}}},
                          {"max_tokens", 5}}));
  // Deep nesting is walked without recursion.
  Json deep = "https://u:p@h/";
  for (int i = 0; i < 100000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  redact_credentials(deep);
  const Json* inner = &deep;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_EQ(*inner, "https://***@h/");
}

}  // namespace
}  // namespace zintra_core::text
