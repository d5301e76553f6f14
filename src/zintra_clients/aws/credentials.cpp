// Credentials in botocore's order and the region check. Only static keys: no instance metadata,
// SSO, credential process or web identity (docs/PROVIDERS.md, the AWS layer).
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "internal.hpp"
#include "zintra_clients/provider/client.hpp"

namespace zintra_clients::aws {
namespace {

using Section = std::map<std::string, std::string>;
using IniFile = std::map<std::string, Section>;

// Returns an owned copy, so the result does not depend on the viewed text staying alive. Text made
// only of blanks gives an empty string.
std::string strip(std::string_view s) {
  const char* ws = " \t\r\n";
  std::size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  std::size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

// The sections of an INI file as botocore's reader takes them; a file that cannot be read has no
// sections. Nothing of its content is ever quoted in an error.
IniFile read_ini(const std::string& path) {
  IniFile out;
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  // Points into `out`. Nodes of a std::map stay where they are as later sections are inserted, so
  // the pointer holds for the whole read.
  Section* current = nullptr;
  while (std::getline(in, line)) {
    std::string text = strip(line);
    // A comment is recognised only at the start of a line; a '#' or ';' after a value stays part
    // of that value.
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    // Both tests can hold only for text of two characters or more, so the `size() - 2` below
    // cannot wrap.
    if (text.front() == '[' && text.back() == ']') {
      // A section named twice is continued, with later values replacing earlier ones. A header
      // with no keys under it still creates its section, which is enough for the profile to count
      // as found.
      current = &out[strip(std::string_view(text).substr(1, text.size() - 2))];
      continue;
    }
    // The split is at the first '=', so a value may itself contain that character: "a = b=c" gives
    // the key "a" and the value "b=c".
    std::size_t eq = text.find('=');
    if (!current || eq == std::string::npos) continue;
    (*current)[strip(std::string_view(text).substr(0, eq))] = strip(std::string_view(text).substr(eq + 1));
  }
  return out;
}

std::string expand_home(std::string path) {
  if (path.starts_with("~")) {
    const char* home = std::getenv("HOME");
    // Only the leading tilde is replaced: with HOME set to /home/u, "~/.aws/config" becomes
    // "/home/u/.aws/config", and with HOME unset it becomes "/.aws/config".
    path = std::string(home ? home : "") + path.substr(1);
  }
  return path;
}

std::optional<std::string> value_of(const Section& s, const char* key) {
  auto it = s.find(key);
  // A key written with nothing after its '=' counts as absent, so a section with both keys blank
  // is passed over instead of yielding empty credentials.
  if (it == s.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Credentials from a section, partial ones refused under `provider` (botocore's provider name).
std::optional<Credentials> from_values(std::optional<std::string> key_id, std::optional<std::string> secret,
                                       std::optional<std::string> token, const char* provider) {
  // A token without either key does not make a source count; the caller goes on to the next one.
  if (!key_id && !secret) return std::nullopt;
  // Past the check above at most one key is missing. The message names the missing field and the
  // source, and carries no value.
  if (!secret) throw error("PartialCredentialsError", std::string("Partial credentials found in ") + provider +
                                                          ", missing: aws_secret_access_key");
  if (!key_id) throw error("PartialCredentialsError", std::string("Partial credentials found in ") + provider +
                                                          ", missing: aws_access_key_id");
  Credentials c{.access_key_id = std::move(*key_id), .secret_access_key = SecretStr(std::move(*secret))};
  if (token) c.token = SecretStr(std::move(*token));
  return c;
}

std::optional<Credentials> from_explicit(const ExplicitKeys& keys) {
  if (!keys.access_key_id && !keys.secret_access_key) return std::nullopt;
  // Raises when just one key is set, so both optionals dereferenced below hold a value.
  check_explicit(keys);
  Credentials c{.access_key_id = *keys.access_key_id, .secret_access_key = *keys.secret_access_key,
                .token = keys.token};
  return c;
}

}  // namespace

// Passes when both keys are given and when neither is; the second case leaves the choice of
// another source to the caller.
void check_explicit(const ExplicitKeys& keys) {
  if (keys.access_key_id && !keys.secret_access_key)
    throw error("PartialCredentialsError", "Partial credentials found in explicit, missing: aws_secret_access_key");
  if (!keys.access_key_id && keys.secret_access_key)
    throw error("PartialCredentialsError", "Partial credentials found in explicit, missing: aws_access_key_id");
}

// Tries each source in turn and returns the first that holds both keys. A source with only one of
// them raises at once, so a half-filled environment is reported and not hidden by a complete file
// further down.
Credentials resolve_credentials(const ExplicitKeys& client_keys, const ExplicitKeys& session_keys) {
  if (auto c = from_explicit(client_keys)) return std::move(*c);
  if (auto c = from_explicit(session_keys)) return std::move(*c);
  if (auto c = from_values(provider::env("AWS_ACCESS_KEY_ID"), provider::env("AWS_SECRET_ACCESS_KEY"),
                           provider::env("AWS_SESSION_TOKEN"), "env"))
    return std::move(*c);

  // `named` is kept apart from `profile` because only a profile that was asked for must exist; a
  // missing "default" ends in NoCredentialsError instead.
  std::optional<std::string> named = provider::env("AWS_PROFILE");
  if (!named) named = provider::env("AWS_DEFAULT_PROFILE");
  const std::string profile = named.value_or("default");
  const IniFile shared =
      read_ini(expand_home(provider::env("AWS_SHARED_CREDENTIALS_FILE").value_or("~/.aws/credentials")));
  const IniFile config = read_ini(expand_home(provider::env("AWS_CONFIG_FILE").value_or("~/.aws/config")));
  const auto in_shared = shared.find(profile);
  // The two files spell sections differently: the profile "dev" is [dev] in the credentials file
  // but [profile dev] in the config file, while "default" has no prefix in either.
  const auto in_config = config.find(profile == "default" ? "default" : "profile " + profile);
  if (named && in_shared == shared.end() && in_config == config.end())
    throw error("ProfileNotFound", "The config profile (" + profile + ") could not be found");
  // The credentials file wins over the config file. A section here without either key falls
  // through to the config file's section of the same profile.
  if (in_shared != shared.end()) {
    const Section& s = in_shared->second;
    if (auto c = from_values(value_of(s, "aws_access_key_id"), value_of(s, "aws_secret_access_key"),
                             value_of(s, "aws_session_token"), "shared-credentials-file"))
      return std::move(*c);
  }
  if (in_config != config.end()) {
    const Section& s = in_config->second;
    if (auto c = from_values(value_of(s, "aws_access_key_id"), value_of(s, "aws_secret_access_key"),
                             value_of(s, "aws_session_token"), "config-file"))
      return std::move(*c);
  }
  throw error("NoCredentialsError", "Unable to locate credentials");
}

void validate_region(const std::string& region) {
  // botocore: ^(?![0-9]+$)(?!-)[a-zA-Z0-9-]{,63}(?<!-)$, and never empty here (it names the host).
  auto is_digit = [](unsigned char c) { return std::isdigit(c) != 0; };
  auto is_label_char = [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; };
  // The emptiness test comes first so that front() and back() are reached only with a character to
  // read. "us-east-1" passes; "123", "-east" and "us_east" are refused.
  bool ok = !region.empty() && region.size() <= 63 && std::ranges::all_of(region, is_label_char) &&
            !std::ranges::all_of(region, is_digit) && region.front() != '-' && region.back() != '-';
  if (!ok)
    throw error("InvalidRegionError", "Provided region_name '" + region + "' doesn't match a supported format.");
}

}  // namespace zintra_clients::aws
