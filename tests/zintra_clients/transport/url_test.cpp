// Expected values were produced with Python 3.11's urllib.parse.
#include <gtest/gtest.h>

#include "zintra_clients/transport/url.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::transport {
namespace {

struct SplitCase {
  std::string url;
  ParseResult parsed;
  std::optional<std::string> hostname;
  std::optional<int> port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string geturl;
};

TEST(UrlParse, MatchesPythonUrlparse) {
  const std::vector<SplitCase> cases = {
      {"https://api.openai.com/v1", {"https", "api.openai.com", "/v1", "", "", ""}, "api.openai.com", {}, {}, {},
       "https://api.openai.com/v1"},
      {"http://user:pa:ss@Host.Example.COM:8080/p;a/b;c?q=1#frag",
       {"http", "user:pa:ss@Host.Example.COM:8080", "/p;a/b", "c", "q=1", "frag"}, "host.example.com", 8080, "user",
       "pa:ss", "http://user:pa:ss@Host.Example.COM:8080/p;a/b;c?q=1#frag"},
      {"openai/gpt-4o", {"", "", "openai/gpt-4o", "", "", ""}, {}, {}, {}, {}, "openai/gpt-4o"},
      {"azure-openai/https://x.openai.azure.com/openai/v1:gpt-4o",
       {"", "", "azure-openai/https://x.openai.azure.com/openai/v1:gpt-4o", "", "", ""}, {}, {}, {}, {},
       "azure-openai/https://x.openai.azure.com/openai/v1:gpt-4o"},
      {"//netloc/path", {"", "netloc", "/path", "", "", ""}, "netloc", {}, {}, {}, "//netloc/path"},
      {"localhost:8000/v1", {"localhost", "", "8000/v1", "", "", ""}, {}, {}, {}, {}, "localhost:8000/v1"},
      {"http://[::1]:9000/x", {"http", "[::1]:9000", "/x", "", "", ""}, "::1", 9000, {}, {}, "http://[::1]:9000/x"},
      {"http://[fe80::1%25eth0]/", {"http", "[fe80::1%25eth0]", "/", "", "", ""}, "fe80::1%25eth0", {}, {}, {},
       "http://[fe80::1%25eth0]/"},
      {"  \thttps://a.b/c\nd", {"https", "a.b", "/cd", "", "", ""}, "a.b", {}, {}, {}, "https://a.b/cd"},
      {"mailto:someone@example.com", {"mailto", "", "someone@example.com", "", "", ""}, {}, {}, {}, {},
       "mailto:someone@example.com"},
      {"http://h/p?a=1?b#c#d", {"http", "h", "/p", "", "a=1?b", "c#d"}, "h", {}, {}, {}, "http://h/p?a=1?b#c#d"},
      {"HTTP://H:0/", {"http", "H:0", "/", "", "", ""}, "h", 0, {}, {}, "http://H:0/"},
      {"path;params?x", {"", "", "path", "params", "x", ""}, {}, {}, {}, {}, "path;params?x"},
      {"file:///etc/passwd", {"file", "", "/etc/passwd", "", "", ""}, {}, {}, {}, {}, "file:///etc/passwd"},
      {"http://h:/", {"http", "h:", "/", "", "", ""}, "h", {}, {}, {}, "http://h:/"},
      {"http://@h/", {"http", "@h", "/", "", "", ""}, "h", {}, "", {}, "http://@h/"},
      {"1http://x", {"", "", "1http://x", "", "", ""}, {}, {}, {}, {}, "1http://x"},
      {"a+b.c-d://x/y", {"a+b.c-d", "x", "/y", "", "", ""}, "x", {}, {}, {}, "a+b.c-d://x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ParseResult p = urlparse(c.url);
    EXPECT_EQ(p, c.parsed);
    EXPECT_EQ(p.hostname(), c.hostname);
    EXPECT_EQ(p.port(), c.port);
    EXPECT_EQ(p.username(), c.username);
    EXPECT_EQ(p.password(), c.password);
    EXPECT_EQ(p.geturl(), c.geturl);
    SplitResult s = urlsplit(c.url);
    EXPECT_EQ(s.geturl(), c.geturl);
  }
  EXPECT_EQ(urlsplit("http://user:pa:ss@h/p;a/b;c").path, "/p;a/b;c");
}

// Python's errors, except that no part of the URL is quoted: with a password holding "/", "?" or
// "#" the split puts a piece of it in the port or the brackets.
TEST(UrlParse, RaisesPythonsValueErrorsWithoutQuotingTheUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:abc/", "Port could not be cast to integer value"},
      {"http://user:secret/x@h/", "Port could not be cast to integer value"},
      {"http://user:[secret]@h/", "The bracketed host does not appear to be an IPv4 or IPv6 address"},
      {"http://h:70000/", "Port out of range 0-65535"},
      {"http://[::1/", "Invalid IPv6 URL"},
      {"http://[1.2.3.4]/", "An IPv4 address cannot be in brackets"},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    try {
      (void)urlsplit(url).port();
      ADD_FAILURE() << "no error";
    } catch (const zintra_core::ValueError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

TEST(UrlEncoding, QuoteLikePython) {
  EXPECT_EQ(quote("a b/c?d=\xC3\xA9~_"), "a%20b/c%3Fd%3D%C3%A9~_");
  EXPECT_EQ(quote_path_segment("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(quote_plus("a b&c/d"), "a+b%26c%2Fd");
  EXPECT_EQ(unquote("a%20b%2Fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(unquote_plus("a+b%2B"), "a b+");
  EXPECT_EQ(urlencode({{"q", "a b"}, {"key", "x&y"}}), "q=a+b&key=x%26y");
  auto pairs = parse_qsl("a=1&b=&c&&d=x+y%21");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", ""}));
  EXPECT_EQ(pairs[3].second, "x y!");
}

TEST(UrlJoin, ExactlyOneSlash) {
  EXPECT_EQ(join_url("https://h/v1", "models"), "https://h/v1/models");
  EXPECT_EQ(join_url("https://h/v1/", "/models"), "https://h/v1/models");
  EXPECT_EQ(join_url("https://h/v1//", "//models"), "https://h/v1/models");
  EXPECT_EQ(join_url("https://h/v1", ""), "https://h/v1");
}

TEST(UrlRedact, DropsCredentialsQueryAndFragment) {
  EXPECT_EQ(redact_url("https://user:secret@h.example:8443/v1/x;jsessionid=1?key=abc#f"),
            "https://***@h.example:8443/v1/x");
  EXPECT_EQ(redact_url("https://generativelanguage.example/v1?key=AIza123"), "https://generativelanguage.example/v1");
  EXPECT_EQ(redact_url("http://[::1/"), "***");
  EXPECT_EQ(redact_url("user:secret@proxy.example:3128"), "***@proxy.example:3128");
  EXPECT_EQ(redact_url("mailto:someone@example.com"), "***@example.com");
  EXPECT_EQ(redact_url("https://user:se/cr?et@h.example/v1?q=1"), "https://***@h.example/v1");
  EXPECT_EQ(redact_url("http://user:secret#1@127.0.0.1:9"), "http://***@127.0.0.1:9");
}

}  // namespace
}  // namespace zintra_clients::transport
