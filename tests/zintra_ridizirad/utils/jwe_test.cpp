#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/test_data.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_ridizirad/testing/jwe_update_piece.hpp"
#include "zintra_ridizirad/utils/jwe.hpp"

namespace zintra_ridizirad::utils {
namespace {

using zintra_core::Json;
using zintra_core::SecretStr;

Json jwe_data(const std::string& name) {
  std::ifstream in(zintra_test_support::test_data_path("jwe/" + name));
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

std::string unb64(const Json& text) { return zintra_core::text::base64url_decode(text.get<std::string>()).value(); }

SecretStr key_of(const Json& entry) { return SecretStr(unb64(entry["key"])); }

JweRandom random_of(const Json& entry) {
  return {unb64(entry["cek"]), unb64(entry["iv"]), unb64(entry["key_wrap_iv"])};
}

std::vector<std::string> token_parts(const std::string& token) {
  std::vector<std::string> parts;
  std::stringstream in(token);
  for (std::string part; std::getline(in, part, '.');) parts.push_back(part);
  if (!token.empty() && token.back() == '.') parts.emplace_back();
  return parts;
}

// The header's text and its members as a sorted map (nlohmann::json orders keys).
std::string header_text(const std::string& token) { return unb64(Json(token_parts(token)[0])); }
nlohmann::json header_members(const std::string& token) { return nlohmann::json::parse(header_text(token)); }

// RFC 7516 A.3, RFC 7520 §5.6 to §5.8 and the CBC-HS cases of RFC 7518 Appendix B, through
// JweRandom. "token": our token is the RFC's byte for byte. "decryption" (A256GCMKW, whose header we
// write anew with sorted keys, so the tag differs): the RFC's token decrypts, and our encrypted key,
// ciphertext and header members are the RFC's. "ciphertext" (Appendix B, whose AAD is no JWE
// header): the ciphertext is the RFC's, which checks the key split and the padding.
TEST(Jwe, KnownAnswerVectors) {
  for (const auto& v : jwe_data("rfc_vectors.json")) {
    SCOPED_TRACE(v["source"].get<std::string>());
    const std::string check = v["check"];
    const std::string plaintext = v["plaintext"];
    const std::string ours = jwe_encrypt_compact(v["header"].get<std::string>(), plaintext, key_of(v), random_of(v));
    const auto parts = token_parts(ours);
    ASSERT_EQ(parts.size(), 5u);
    if (check == "token") {
      EXPECT_EQ(Json(ours), v["token"]);
    } else if (check == "decryption") {
      const std::string theirs = v["token"];
      EXPECT_EQ(jwe_decrypt_compact(theirs, key_of(v)), plaintext);
      EXPECT_EQ(parts[1], token_parts(theirs)[1]);
      EXPECT_EQ(parts[3], token_parts(theirs)[3]);
      EXPECT_EQ(header_members(ours), header_members(theirs));
      EXPECT_EQ(header_text(ours), header_members(ours).dump());  // compact, keys sorted
    } else {
      ASSERT_EQ(check, "ciphertext");
      EXPECT_EQ(Json(parts[3]), v["ciphertext"]);
    }
    EXPECT_EQ(jwe_decrypt_compact(ours, key_of(v)), plaintext);
  }
}


// jwcrypto's tokens for every alg and enc pair (tests/data/jwe/generate.py) with the spaced header
// the Datasaur invoker sends: ours are the same bytes from the same random values, and decrypt.
// The SDK check has npm's jose decrypt these very tokens.
TEST(Jwe, ReproducesJwcryptoTokensForEveryPair) {
  const Json tokens = jwe_data("tokens.json");
  EXPECT_EQ(tokens.size(), 42u);
  for (const auto& t : tokens) {
    SCOPED_TRACE(t["alg"].get<std::string>() + " + " + t["enc"].get<std::string>());
    const std::string plaintext = t["plaintext"];
    EXPECT_EQ(Json(jwe_encrypt_compact(t["header"].get<std::string>(), plaintext, key_of(t), random_of(t))), t["token"]);
    EXPECT_EQ(jwe_decrypt_compact(t["token"].get<std::string>(), key_of(t)), plaintext);
  }
}

// Payloads and authenticated data go through OpenSSL's int-counted updates in pieces; with tiny
// pieces every token is the same bytes as in one piece (jwcrypto's included), and decrypts, for
// every pair, for plaintexts across the pieces' and the blocks' edges.
TEST(Jwe, PiecewiseUpdatesGiveTheSameTokensTable) {
  const Json tokens = jwe_data("tokens.json");
  std::string long_plaintext;
  for (int i = 0; i < 1000; ++i) long_plaintext += static_cast<char>('a' + i % 26);
  for (const std::size_t piece : {1u, 7u, 16u, 17u}) {
    for (const auto& t : tokens) {
      SCOPED_TRACE(std::to_string(piece) + "-byte pieces, " + t["alg"].get<std::string>() + " + " +
                   t["enc"].get<std::string>());
      const std::string header = t["header"];
      std::vector<std::string> whole;
      for (const std::string& plaintext : {t["plaintext"].get<std::string>(), long_plaintext.substr(0, 33), long_plaintext})
        whole.push_back(jwe_encrypt_compact(header, plaintext, key_of(t), random_of(t)));
      detail::JweUpdatePieceForTests pieces(piece);
      EXPECT_EQ(Json(jwe_encrypt_compact(header, t["plaintext"].get<std::string>(), key_of(t), random_of(t))), t["token"]);
      EXPECT_EQ(Json(jwe_decrypt_compact(t["token"].get<std::string>(), key_of(t))), t["plaintext"]);
      EXPECT_EQ(jwe_encrypt_compact(header, long_plaintext.substr(0, 33), key_of(t), random_of(t)), whole[1]);
      EXPECT_EQ(jwe_encrypt_compact(header, long_plaintext, key_of(t), random_of(t)), whole[2]);
      EXPECT_EQ(jwe_decrypt_compact(whole[2], key_of(t)), long_plaintext);
    }
  }
}

// Fresh random values: two tokens of one plaintext differ and both decrypt, the empty plaintext
// too; the header is the given text except for GCMKW; the encrypted key is empty for "dir", the CEK
// plus 8 bytes for AES key wrap and the CEK's length for GCMKW.
TEST(Jwe, RoundTripsEveryPairWithFreshRandomValues) {
  const Json tokens = jwe_data("tokens.json");
  std::map<std::string, std::size_t> cek_len;  // for "dir" the key is the CEK
  for (const auto& t : tokens)
    if (t["alg"] == "dir") cek_len[t["enc"]] = unb64(t["key"]).size();
  const std::string claims = R"({"sub": "x"})";
  for (const auto& t : tokens) {
    const std::string alg = t["alg"];
    const std::string enc = t["enc"];
    SCOPED_TRACE(alg + " + " + enc);
    const std::string header = t["header"];
    const std::string first = jwe_encrypt_compact(header, claims, key_of(t));
    const std::string second = jwe_encrypt_compact(header, claims, key_of(t));
    EXPECT_NE(first, second);
    EXPECT_EQ(jwe_decrypt_compact(first, key_of(t)), claims);
    EXPECT_EQ(jwe_decrypt_compact(second, key_of(t)), claims);
    EXPECT_EQ(jwe_decrypt_compact(jwe_encrypt_compact(header, "", key_of(t)), key_of(t)), "");
    const std::size_t wrapped = unb64(Json(token_parts(first)[1])).size();
    if (alg == "dir") {
      EXPECT_EQ(header_text(first), header);
      EXPECT_EQ(wrapped, 0u);
    } else if (alg.ends_with("GCMKW")) {
      const auto members = header_members(first);
      EXPECT_EQ(unb64(Json(members["iv"])).size(), 12u);
      EXPECT_EQ(unb64(Json(members["tag"])).size(), 16u);
      EXPECT_EQ(header_text(first), members.dump());
      EXPECT_EQ(wrapped, cek_len[enc]);
    } else {
      EXPECT_EQ(header_text(first), header);
      EXPECT_EQ(wrapped, cek_len[enc] + 8);
    }
  }
}

// Any change to what the tag covers, or the wrong key, is refused (GCM and CBC-HS content, each key
// management). The refusal names no key material.
TEST(Jwe, RefusesTamperedTokens) {
  auto flip_last = [](std::string text) {
    text.back() = text.back() == 'A' ? 'Q' : 'A';  // changes the last byte's high bits, keeps base64url canonical
    return text;
  };
  for (const auto& t : jwe_data("tokens.json")) {
    const std::string alg = t["alg"];
    const std::string enc = t["enc"];
    if (enc != "A256GCM" && enc != "A128CBC-HS256") continue;
    SCOPED_TRACE(alg + " + " + enc);
    const std::string token = t["token"];
    auto parts = token_parts(token);
    auto join = [](const std::vector<std::string>& p) { return p[0] + "." + p[1] + "." + p[2] + "." + p[3] + "." + p[4]; };
    std::vector<std::pair<std::string, std::string>> tampered;
    auto with = [&](std::size_t i, std::string part) {
      auto changed = parts;
      changed[i] = std::move(part);
      return join(changed);
    };
    tampered.emplace_back("tag", with(4, flip_last(parts[4])));
    tampered.emplace_back("ciphertext", with(3, flip_last(parts[3])));
    tampered.emplace_back("iv", with(2, flip_last(parts[2])));
    // The same header members in other bytes: the AAD is the header's text, not its meaning.
    tampered.emplace_back("header", with(0, zintra_core::text::base64url_encode(header_members(token).dump(1))));
    if (alg != "dir") tampered.emplace_back("encrypted key", with(1, flip_last(parts[1])));
    if (alg.ends_with("GCMKW")) {
      auto members = header_members(token);
      members["tag"] = flip_last(members["tag"]);
      tampered.emplace_back("key-wrap tag", with(0, zintra_core::text::base64url_encode(members.dump())));
    }
    std::string other_key = unb64(t["key"]);
    other_key[0] ^= 1;
    for (const auto& [what, text] : tampered) {
      SCOPED_TRACE(what);
      EXPECT_THROW(jwe_decrypt_compact(text, key_of(t)), zintra_core::ValueError);
    }
    try {
      jwe_decrypt_compact(token, SecretStr(other_key));
      ADD_FAILURE() << "decrypted with another key";
    } catch (const zintra_core::ValueError& error) {
      EXPECT_STREQ(error.what(), "The JWE token could not be decrypted.");
    }
  }
}

// What jwe_encrypt_compact and jwe_decrypt_compact refuse, with texts that hold no key material.
TEST(Jwe, RefusesWhatItCannotEncryptOrRead) {
  const std::string key16 = "k3y-0f-16-bytes!";
  const std::string key32 = "k3y-0f-32-bytes!k3y-0f-32-bytes!";
  struct Refusal {
    std::string header;
    std::string key;
    JweRandom random;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {R"({"alg": "dir", "enc": "A256GCM")", key32, {}, "The JWE protected header is not valid JSON."},
      {R"(["dir", "A256GCM"])", key32, {}, "The JWE protected header must be a JSON object."},
      {R"({"alg": "dir"})", key32, {}, "The JWE protected header must name \"alg\" and \"enc\" as strings."},
      {R"({"alg": "dir", "enc": 256})", key32, {}, "The JWE protected header must name \"alg\" and \"enc\" as strings."},
      {R"({"alg": "DIR", "enc": "A256GCM"})", key32, {}, "Unsupported JWE algorithms: alg='DIR', enc='A256GCM'."},
      {R"({"alg": "dir", "enc": "A256KW"})", key32, {}, "Unsupported JWE algorithms: alg='dir', enc='A256KW'."},
      {R"({"alg": "RSA-OAEP", "enc": "A256GCM"})", key32, {}, "Unsupported JWE algorithms: alg='RSA-OAEP', enc='A256GCM'."},
      {R"({"alg": "dir", "enc": "A256GCM", "zip": "DEF"})", key32, {}, "Compressed JWE tokens (\"zip\") are not supported."},
      {R"({"alg": "dir", "enc": "A256GCM"})", key16, {}, "The JWE key must be 32 bytes long for alg='dir', enc='A256GCM'."},
      {R"({"alg": "A128KW", "enc": "A256GCM"})", key32, {}, "The JWE key must be 16 bytes long for alg='A128KW', enc='A256GCM'."},
      {R"({"alg": "dir", "enc": "A256GCM"})", key32, {.iv = "short"}, "The given JWE IV must be 12 bytes long."},
      {R"({"alg": "dir", "enc": "A128CBC-HS256"})", key32, {.iv = std::string(12, 'i')}, "The given JWE IV must be 16 bytes long."},
      {R"({"alg": "A128KW", "enc": "A256GCM"})", key16, {.cek = key16}, "The given JWE content-encryption key must be 32 bytes long."},
      {R"({"alg": "A128GCMKW", "enc": "A128GCM"})", key16, {.key_wrap_iv = key16}, "The given JWE key-wrap IV must be 12 bytes long."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.header);
    try {
      jwe_encrypt_compact(r.header, "{}", SecretStr(r.key), r.random);
      ADD_FAILURE() << "encrypted";
    } catch (const zintra_core::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), r.message);
    }
  }

  const std::string good = jwe_encrypt_compact(R"({"alg": "dir", "enc": "A256GCM"})", "{}", SecretStr(key32));
  const auto parts = token_parts(good);
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {"", "A compact JWE token has five parts."},
      {parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3], "A compact JWE token has five parts."},
      {good + ".", "A compact JWE token has five parts."},
      {parts[0] + "=." + parts[1] + "." + parts[2] + "." + parts[3] + "." + parts[4], "A part of the JWE token is not base64url."},
      {parts[0] + ".AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA." + parts[2] + "." + parts[3] + "." + parts[4],
       "The JWE token could not be decrypted."},  // "dir" takes no encrypted key
      {zintra_core::text::base64url_encode("nope") + "...." , "The JWE protected header is not valid JSON."},
  };
  for (const auto& [token, message] : unreadable) {
    SCOPED_TRACE(token);
    try {
      jwe_decrypt_compact(token, SecretStr(key32));
      ADD_FAILURE() << "decrypted";
    } catch (const zintra_core::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), message);
      EXPECT_EQ(std::string(error.what()).find(key32.substr(0, 8)), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zintra_ridizirad::utils
