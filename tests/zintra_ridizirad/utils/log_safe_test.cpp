#include "zintra_ridizirad/utils/log_safe.hpp"

#include <gtest/gtest.h>

namespace zintra_ridizirad::utils {
namespace {

TEST(TruncateText, CutsAfterTheLimit) {
  const std::string fifty(50, 'a');
  EXPECT_EQ(truncate_text(fifty, 50), fifty);
  EXPECT_EQ(truncate_text(fifty + "b", 50), fifty + "...");
  EXPECT_EQ(truncate_text("abc", 0), "...");
  EXPECT_EQ(truncate_text("", 0), "");
  EXPECT_EQ(truncate_text("héllo wörld", 4), "héll...");  // code points, not bytes
}

TEST(RedactUrl, KeepsWhereItPointsAndNothingElse) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://user:pass@Example.COM:8443/Path/To?token=abc#frag", "https://***@example.com:8443/Path/To"},
      {"https://user@host/p", "https://***@host/p"},
      {"https://:secret@host/p", "https://***@host/p"},
      {"https://@host/p", "https://host/p"},
      {"HTTP://HOST:0/x", "http://host/x"},
      {"http://host:/x", "http://host/x"},
      {"http://host:abc/x", "***"},
      {"http://host:70000/x", "***"},
      {"http://[::1/x", "***"},
      {"http://[::1]:80/x", "http://[::1]:80/x"},  // brackets kept: "::1:80" would read as an address
      {"http://[::1]:42171/ok", "http://[::1]:42171/ok"},
      // Everything before the last "@" of the authority is user information, whatever it holds.
      {"https://user:se/cret@Host.example:0443/v1?q=1", "https://***@host.example:443/v1"},
      {"https://user:se?cret@host.example/v1", "https://***@host.example/v1"},
      {"https://user:se#cret@host.example/v1", "https://***@host.example/v1"},
      {"https://user:[secret]@host.example/v1", "***"},
      {"https:///only/path", "https:///only/path"},
      {"https://host/a;params?q=1", "https://host/a"},
      {"example.com/path", "***"},
      {"//example.com/path", "***"},
      {"", "***"},
      {"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk",
       "data://image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAA..."},
      {"https://example.com/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "https://example.com/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa..."},
      {"https://example.com/?q=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "https://example.com/"},
      // Credentials without "//" after the scheme are masked up to the last "@".
      {"admin:s3cret@db.internal:5432/x", "***@db.internal:5432/x"},
      {"admin:pa?ss@db.internal:5432/x?q=1", "***@db.internal:5432/x"},
      {"mailto:someone@example.com", "***@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.expected);
  }
  EXPECT_EQ(redact_url("https://example.com/abcdef", 10), "https://ex...");
}

}  // namespace
}  // namespace zintra_ridizirad::utils
