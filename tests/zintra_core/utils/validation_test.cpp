/*
 * Checks which URLs is_valid_url accepts and which it refuses, and how the loopback exception for
 * tests changes that. Two tables hold the URLs, and each row is an independent call whose failure
 * prints the URL without stopping the rows after it. The last test ties the exception to the
 * lifetime of an object and checks the verdict both during and after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "zintra_core/testing/allow_loopback.hpp"
#include "zintra_core/utils/validation.hpp"

namespace {

using zintra_core::utils::AllowLoopbackForTests;
using zintra_core::utils::is_valid_url;

// Covers unusual spellings that are still legal: an upper-case scheme, a trailing dot on the host,
// a punycode label and a colon with no port after it. In the 6to4 row, the 32 bits after 2002: are
// 0808:0808, which is 8.8.8.8.
TEST(IsValidUrl, AcceptsPublicHttpAndHttpsUrls) {
  for (const char* url : {
           "https://example.com",
           "http://example.com/path?q=1#frag",
           "HTTPS://Example.COM:8443/a",
           "https://sub.example.co.uk./x",
           "https://xn--mnchen-3ya.de/",
           "http://8.8.8.8/",
           "https://[2606:4700:4700::1111]/",
           "https://[2002:0808:0808::1]/",  // 6to4 of a public address
           "http://example.com:/",
       })
    EXPECT_TRUE(is_valid_url(url)) << url;
}

// The reason is only printed when a row fails. is_valid_url returns a plain yes or no, so the test
// cannot tell which rule refused the URL.
struct Refused {
  const char* url;
  const char* why;
};

TEST(IsValidUrl, RefusesWhatMustNotBeFetched) {
  // The list type is spelled out because it cannot be deduced from nested braces.
  for (const Refused& c : std::initializer_list<Refused>{
           {"ftp://example.com/", "scheme"},
           {"file:///etc/passwd", "scheme"},
           {"javascript:alert(1)", "scheme"},
           {"example.com", "no scheme"},
           {"http:example.com", "no authority"},
           {"http://", "no host"},
           {"", "empty"},
           {" https://example.com", "blank"},
           {"https://exa mple.com", "space"},
           {"http://example.com\\@evil.com", "backslash"},
           {"http://user:pw@example.com/", "userinfo"},
           {"http://example.com@169.254.169.254/", "userinfo trick"},
           {"http://@example.com/", "empty userinfo"},
           {"http://example.com:0/", "port 0"},
           {"http://example.com:65536/", "port range"},
           {"http://127.0.0.1/", "loopback"},
           {"http://127.10.20.30:8080/", "loopback"},
           {"http://0.0.0.0/", "unspecified"},
           {"http://10.1.2.3/", "private"},
           {"http://172.16.0.1/", "private"},
           {"http://172.31.255.255/", "private"},
           {"http://192.168.1.1/", "private"},
           {"http://169.254.169.254/latest/meta-data/", "metadata"},
           {"http://100.64.0.1/", "cgnat"},
           {"http://224.0.0.1/", "multicast"},
           {"http://255.255.255.255/", "broadcast"},
           {"http://[::1]/", "loopback v6"},
           {"http://[::]/", "unspecified v6"},
           {"http://[fc00::1]/", "ula"},
           {"http://[fd00:ec2::254]/", "aws metadata v6"},
           {"http://[fe80::1]/", "link-local v6"},
           {"http://[ff02::1]/", "multicast v6"},
           {"http://[::ffff:127.0.0.1]/", "mapped"},
           {"http://[::ffff:8.8.8.8]/", "mapped public"},
           {"http://[::127.0.0.1]/", "compatible"},
           {"http://[64:ff9b::a00:1]/", "nat64 private"},
           {"http://[2002:7f00:1::]/", "6to4 loopback"},
           {"http://[2001:db8::1]/", "documentation"},
           {"http://2130706433/", "decimal"},
           {"http://0x7f000001/", "hex"},
           {"http://0x7f.1/", "hex short"},
           {"http://0177.0.0.1/", "octal"},
           {"http://127.1/", "short"},
           {"http://127.0.0.1.nip.io.0/", "numeric last label"},
           {"http://localhost/", "localhost"},
           {"http://LOCALHOST./", "localhost"},
           {"http://api.localhost/", "localhost subdomain"},
           {"http://localhost.localdomain/", "localhost"},
           {"http://metadata.google.internal/computeMetadata/v1/", "metadata"},
           {"http://%6c%6fcalhost/", "encoded localhost"},
           {"http://127%2E0%2E0%2E1/", "encoded dots"},
           {"http://intranet/", "single label"},
           {"http://a..b.com/", "empty label"},
           {"http://exa%00mple.com/", "nul"},
           {"http://[v1.fe]/", "ipvfuture"},
       })
    EXPECT_FALSE(is_valid_url(c.url)) << c.url << " (" << c.why << ")";
}

TEST(IsValidUrl, LoopbackSeamOpensOnlyLoopbackWhileAlive) {
  {
    AllowLoopbackForTests allow;
    EXPECT_TRUE(is_valid_url("http://127.0.0.1:8080/v1"));
    EXPECT_TRUE(is_valid_url("http://localhost:8080/"));
    EXPECT_TRUE(is_valid_url("http://[::1]:8080/"));
    // Private, link-local and IPv4-mapped addresses stay refused while the exception is active,
    // even when the mapped address is itself loopback.
    EXPECT_FALSE(is_valid_url("http://10.0.0.1/"));
    EXPECT_FALSE(is_valid_url("http://169.254.169.254/"));
    EXPECT_FALSE(is_valid_url("http://[::ffff:127.0.0.1]/"));
  }
  // The object was destroyed at the closing brace above, so the URL accepted first is now refused
  // and later tests start without the exception.
  EXPECT_FALSE(is_valid_url("http://127.0.0.1:8080/v1"));
}

}  // namespace
