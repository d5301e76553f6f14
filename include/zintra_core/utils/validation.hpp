#pragma once
// Whether a URL may be fetched on a caller's behalf.
#include <array>
#include <cstdint>
#include <string_view>

namespace zintra_core::utils {

// True for a well-formed, public http or https URL. Refused:
//   - other schemes, no host, any userinfo ("user:pass@", "good.com@evil.com"), bad ports;
//   - IP literals that are not public: unspecified, loopback, private (10/8, 172.16/12,
//     192.168/16, fc00::/7), link-local (169.254/16, fe80::/10), CGNAT (100.64/10), multicast,
//     reserved and documentation ranges, IPv4-mapped, IPv4-translated and IPv4-compatible IPv6,
//     Teredo and discard-only IPv6, and IPv6 forms that embed a non-public IPv4 address (6to4,
//     NAT64);
//   - IPv4 written in decimal, octal or hexadecimal short forms ("2130706433", "0x7f.1",
//     "0177.0.0.1", "127.1"): any host name whose last label is numeric;
//   - names that are not public: "localhost" and its subdomains, the loopback names of
//     /etc/hosts, cloud metadata hosts (metadata.google.internal), single-label names, and names
//     with characters outside letters, digits, '-', '_' and '.' after percent-decoding.
// Sends no request and resolves no name: a public name that resolves to a private address is
// the transport's to refuse, when it connects.
bool is_valid_url(std::string_view url);

// The one list of addresses that are not public, of is_valid_url and of the transport's
// connect-time guard (public_addresses_only): the IP literals refused above. `allow_loopback`
// lets 127.0.0.0/8 and ::1 pass (also inside NAT64 and 6to4 forms).
bool is_public_ipv4(std::uint32_t address, bool allow_loopback = false);
bool is_public_ipv6(const std::array<unsigned char, 16>& address, bool allow_loopback = false);
// A URL's host (a name, an IPv4 literal, an IPv6 literal with or without brackets) under the host
// rules of is_valid_url: what a guard checks when a proxy, not this process, resolves the name.
bool is_public_host(std::string_view host, bool allow_loopback = false);

}  // namespace zintra_core::utils
