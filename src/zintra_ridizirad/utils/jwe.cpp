/*
 * Encrypts and decrypts compact JWE tokens with symmetric keys through OpenSSL's EVP interface.
 * Both directions parse the protected header, map its "alg" and "enc" to key sizes and modes,
 * check the caller's key length, and settle the content-encryption key (CEK) before touching the
 * content. When encrypting, the header text must be final before the content is sealed, because
 * its base64url form is both the token's first part and the authenticated data. When decrypting,
 * that first part is authenticated exactly as received. Bad input raises ValueError, and
 * decryption failures share one message that does not say which step failed.
 */
#include "zintra_ridizirad/testing/jwe_update_piece.hpp"
#include "zintra_ridizirad/utils/jwe.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/text/base64.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/pyfmt.hpp"

namespace zintra_ridizirad::utils {

using zintra_core::Json;
using zintra_core::ValueError;
using zintra_core::text::base64url_decode;
using zintra_core::text::base64url_encode;

namespace {

// At 12 bytes OpenSSL needs no separate call to set the IV length; gcm_open rejects other lengths.
constexpr std::size_t kGcmIvLen = 12;
constexpr std::size_t kGcmTagLen = 16;
// One AES block, so this also serves as the room for padding in cbc_hs_seal and cbc_hs_open.
constexpr std::size_t kCbcIvLen = 16;

// Decides where the CEK comes from: with direct it is the caller's own key, with the other two it
// is a separate key carried in the token, encrypted under the caller's key.
enum class KeyManagement { direct, aes_key_wrap, aes_gcm_key_wrap };

struct AlgParams {
  KeyManagement kind;
  std::size_t kek_len;  // 0 for "dir": the key is the CEK
};

struct EncParams {
  bool gcm;
  // For CBC-HS this covers two keys of equal size, the MAC key first and the AES key second: 48
  // bytes mean 24 for HMAC and 24 for AES-192.
  std::size_t cek_len;
  const char* hmac_digest;  // CBC-HS only
};

// Names match exactly, including case. An unknown name gives nullopt, which read_algorithms turns
// into a ValueError.
std::optional<AlgParams> alg_params(std::string_view alg) {
  if (alg == "dir") return AlgParams{KeyManagement::direct, 0};
  if (alg == "A128KW") return AlgParams{KeyManagement::aes_key_wrap, 16};
  if (alg == "A192KW") return AlgParams{KeyManagement::aes_key_wrap, 24};
  if (alg == "A256KW") return AlgParams{KeyManagement::aes_key_wrap, 32};
  if (alg == "A128GCMKW") return AlgParams{KeyManagement::aes_gcm_key_wrap, 16};
  if (alg == "A192GCMKW") return AlgParams{KeyManagement::aes_gcm_key_wrap, 24};
  if (alg == "A256GCMKW") return AlgParams{KeyManagement::aes_gcm_key_wrap, 32};
  return std::nullopt;
}

std::optional<EncParams> enc_params(std::string_view enc) {
  if (enc == "A128GCM") return EncParams{true, 16, nullptr};
  if (enc == "A192GCM") return EncParams{true, 24, nullptr};
  if (enc == "A256GCM") return EncParams{true, 32, nullptr};
  if (enc == "A128CBC-HS256") return EncParams{false, 32, "SHA256"};
  if (enc == "A192CBC-HS384") return EncParams{false, 48, "SHA384"};
  if (enc == "A256CBC-HS512") return EncParams{false, 64, "SHA512"};
  return std::nullopt;
}

// Key material that is wiped when it goes out of scope.
struct WipedBytes {
  std::string bytes;
  WipedBytes() = default;
  explicit WipedBytes(std::size_t n) : bytes(n, '\0') {}
  // Deleting the copy operations also suppresses the implicit moves, so functions fill a
  // WipedBytes by reference instead of passing one around by value.
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  // A plain memset on a buffer about to be freed may be optimised away; explicit_bzero is not.
  ~WipedBytes() { explicit_bzero(bytes.data(), bytes.size()); }
};

// Overload resolution picks the writable form for a non-const std::string; views and const strings
// get the read-only one.
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
int int_size(std::string_view s) { return static_cast<int>(s.size()); }  // keys, IVs and tags only

// OpenSSL's cipher updates count bytes in an int, so longer data goes through in pieces of at
// most this many bytes (1 GiB; the tests make it small).
constexpr std::size_t kUpdatePieceBytes = std::size_t{1} << 30;
// Shared by the whole process and atomic, because the test hook may change it while another thread
// is in update_all.
std::atomic<std::size_t> update_piece_bytes{kUpdatePieceBytes};

// One EVP_EncryptUpdate or EVP_DecryptUpdate over all of `in`, piece by piece: the output (none
// for additional authenticated data, `out` null) goes on at `out`; returns the bytes written, or
// nullopt when OpenSSL fails.
template <typename Update>
std::optional<std::size_t> update_all(Update update, EVP_CIPHER_CTX* ctx, unsigned char* out, std::string_view in) {
  // The lower bound matters as much as the upper one: a piece of 0 would keep the loop from
  // advancing, and one above 1 GiB could overflow the cast to int. Relaxed order is enough because
  // the number guards no other data.
  const std::size_t piece = std::clamp<std::size_t>(update_piece_bytes.load(std::memory_order_relaxed), 1,
                                                    kUpdatePieceBytes);
  std::size_t written = 0;
  // Input and output positions are tracked apart because CBC holds back incomplete blocks.
  // Encrypting 20 bytes in pieces of 5 writes 0, 0, 0 and then 16 bytes, and the last 4 wait for
  // the final call. Empty input makes no call and returns 0.
  for (std::size_t at = 0; at < in.size(); at += piece) {
    const std::size_t n = std::min(piece, in.size() - at);
    int len = 0;
    // A null output is what marks the input as additional authenticated data to OpenSSL, so it
    // must stay null and not be offset. The count returned for such data is of no use, and the
    // callers ignore it.
    if (update(ctx, out == nullptr ? nullptr : out + written, &len, bytes_of(in) + at, static_cast<int>(n)) <= 0)
      return std::nullopt;
    written += static_cast<std::size_t>(len);
  }
  return written;
}

std::size_t encrypt_all(EVP_CIPHER_CTX* ctx, unsigned char* out, std::string_view in);

// Ciphers are fetched once: an implicit fetch on every initialisation costs a provider lookup.
const EVP_CIPHER* cipher(const char* name) {
  // The fetched reference is not freed here, since aes_cipher keeps it in a static table for the
  // life of the process.
  EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (fetched == nullptr) throw zintra_core::RuntimeError(std::string("OpenSSL has no cipher ") + name + ".");
  return fetched;
}

// The tables are filled on the first call, and the language makes that initialisation thread-safe.
// If a fetch throws, the table stays uninitialised and the next call tries again.
const EVP_CIPHER* aes_cipher(std::string_view mode, std::size_t key_len) {
  static const std::array<const EVP_CIPHER*, 3> gcm = {cipher("AES-128-GCM"), cipher("AES-192-GCM"),
                                                       cipher("AES-256-GCM")};
  static const std::array<const EVP_CIPHER*, 3> cbc = {cipher("AES-128-CBC"), cipher("AES-192-CBC"),
                                                       cipher("AES-256-CBC")};
  static const std::array<const EVP_CIPHER*, 3> wrap = {cipher("AES-128-WRAP"), cipher("AES-192-WRAP"),
                                                        cipher("AES-256-WRAP")};
  // Any length other than 16 or 24 selects AES-256, so the key length must have been checked
  // before this point. For CBC it is the length of the encryption half: a 48-byte CEK arrives as
  // 24 and gives index 1.
  const std::size_t index = key_len == 16 ? 0 : key_len == 24 ? 1 : 2;
  if (mode == "gcm") return gcm[index];
  if (mode == "cbc") return cbc[index];
  return wrap[index];
}

// Lets unique_ptr release the context on every way out, including the throws from check and the
// early returns of the open functions.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw zintra_core::RuntimeError("OpenSSL could not allocate a cipher context.");
  return ctx;
}

[[noreturn]] void openssl_failure() { throw zintra_core::RuntimeError("OpenSSL failed to encrypt the JWE token."); }

// OpenSSL reports failure as 0 or a negative number. The sealing and wrapping functions use this;
// the opening ones test the result themselves and return false, because there a failure can simply
// mean a bad token.
void check(int rc) {
  if (rc <= 0) openssl_failure();
}

std::size_t encrypt_all(EVP_CIPHER_CTX* ctx, unsigned char* out, std::string_view in) {
  const auto written = update_all(EVP_EncryptUpdate, ctx, out, in);
  if (!written) openssl_failure();
  return *written;
}

struct Sealed {
  std::string ciphertext;
  std::string tag;
};

// Seals the content, and also the CEK for the GCM key-wrap algorithms, then with empty additional
// data. The order is fixed by GCM: additional data, plaintext, final call, tag.
Sealed gcm_seal(std::string_view key, std::string_view iv, std::string_view aad, std::string_view plaintext) {
  // The IV is always 96 bits, GCM's default length, so key and IV go in with one initialisation.
  auto ctx = new_ctx();
  check(EVP_EncryptInit_ex2(ctx.get(), aes_cipher("gcm", key.size()), bytes_of(key), bytes_of(iv), nullptr));
  int n = 0;
  encrypt_all(ctx.get(), nullptr, aad);
  Sealed out;
  // GCM does not pad, so the ciphertext is as long as the plaintext and the final call adds no
  // bytes. It is still needed, because it completes the tag read below.
  out.ciphertext.resize(plaintext.size());
  const std::size_t len = encrypt_all(ctx.get(), bytes_of(out.ciphertext), plaintext);
  check(EVP_EncryptFinal_ex(ctx.get(), bytes_of(out.ciphertext) + len, &n));
  out.tag.resize(kGcmTagLen);
  check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLen), out.tag.data()));
  return out;
}

// False when authentication fails (or the IV or tag has the wrong length).
bool gcm_open(std::string_view key, std::string_view iv, std::string_view aad, std::string_view ciphertext,
              std::string_view tag, std::string& plaintext) {
  // OpenSSL gets only a pointer to the IV and reads 12 bytes from it, so a shorter IV must be
  // turned away first. Requiring the full 16-byte tag also keeps out truncated tags, which GCM
  // would otherwise accept as a weaker check.
  if (iv.size() != kGcmIvLen || tag.size() != kGcmTagLen) return false;
  auto ctx = new_ctx();
  if (EVP_DecryptInit_ex2(ctx.get(), aes_cipher("gcm", key.size()), bytes_of(key), bytes_of(iv), nullptr) <= 0)
    return false;
  int n = 0;
  if (!update_all(EVP_DecryptUpdate, ctx.get(), nullptr, aad)) return false;
  plaintext.assign(ciphertext.size(), '\0');
  // From here plaintext holds decrypted but unauthenticated bytes. They may be used only if the
  // final call below succeeds, so a caller that gets false must discard them.
  const auto len = update_all(EVP_DecryptUpdate, ctx.get(), bytes_of(plaintext), ciphertext);
  if (!len) return false;
  // The control call takes a non-const pointer, hence the copy. The tag has to be set before the
  // final call, which does the comparison.
  std::string tag_copy(tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int_size(tag_copy), tag_copy.data()) <= 0) return false;
  return EVP_DecryptFinal_ex(ctx.get(), bytes_of(plaintext) + *len, &n) > 0;
}

// RFC 7518 §5.2.2.1: AL is the AAD length in bits, 64-bit big-endian; the tag is the first half of
// HMAC(MAC_KEY, AAD || IV || ciphertext || AL).
std::string cbc_hs_tag(std::string_view mac_key, const char* digest, std::string_view aad, std::string_view iv,
                       std::string_view ciphertext) {
  std::string input;
  input.reserve(aad.size() + iv.size() + ciphertext.size() + 8);
  input.append(aad).append(iv).append(ciphertext);
  const std::uint64_t al = static_cast<std::uint64_t>(aad.size()) * 8;
  // Appends the bit length with the highest byte first. For 51 bytes of additional data al is 408,
  // or 0x198, so the eight bytes are six zeros, then 01 and 98.
  for (int shift = 56; shift >= 0; shift -= 8) input += static_cast<char>((al >> shift) & 0xff);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  std::size_t mac_len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, mac_key.data(), mac_key.size(), bytes_of(input),
                input.size(), mac.data(), mac.size(), &mac_len) == nullptr)
    openssl_failure();
  // Half of the digest is 16, 24 or 32 bytes for SHA256, SHA384 and SHA512, the same as half of
  // the matching CEK. cbc_hs_open relies on this when it checks the tag's length.
  return std::string(reinterpret_cast<const char*>(mac.data()), mac_len / 2);
}

// Encrypts first and then authenticates the ciphertext, so that cbc_hs_open can check the tag
// without decrypting.
Sealed cbc_hs_seal(std::string_view cek, const EncParams& params, std::string_view iv, std::string_view aad,
                   std::string_view plaintext) {
  const std::string_view mac_key = cek.substr(0, cek.size() / 2);
  const std::string_view enc_key = cek.substr(cek.size() / 2);
  auto ctx = new_ctx();
  check(EVP_EncryptInit_ex2(ctx.get(), aes_cipher("cbc", enc_key.size()), bytes_of(enc_key), bytes_of(iv), nullptr));
  Sealed out;
  // Padding adds 1 to 16 bytes, so one spare block is enough: 20 bytes of plaintext become 32, and
  // 32 become 48.
  out.ciphertext.resize(plaintext.size() + kCbcIvLen);
  int tail = 0;
  const std::size_t len = encrypt_all(ctx.get(), bytes_of(out.ciphertext), plaintext);
  check(EVP_EncryptFinal_ex(ctx.get(), bytes_of(out.ciphertext) + len, &tail));
  // Must come before the tag is computed, which has to cover exactly the bytes sent and not the
  // unused end of the buffer.
  out.ciphertext.resize(len + static_cast<std::size_t>(tail));
  out.tag = cbc_hs_tag(mac_key, params.hmac_digest, aad, iv, out.ciphertext);
  return out;
}

bool cbc_hs_open(std::string_view cek, const EncParams& params, std::string_view iv, std::string_view aad,
                 std::string_view ciphertext, std::string_view tag, std::string& plaintext) {
  const std::string_view mac_key = cek.substr(0, cek.size() / 2);
  const std::string_view enc_key = cek.substr(cek.size() / 2);
  // The comparison below reads as many bytes from both buffers as the tag is long, so the length
  // must be settled first.
  if (iv.size() != kCbcIvLen || tag.size() != cek.size() / 2) return false;
  // The tag is checked, in constant time, before any byte is decrypted.
  const std::string expected = cbc_hs_tag(mac_key, params.hmac_digest, aad, iv, ciphertext);
  if (CRYPTO_memcmp(expected.data(), tag.data(), tag.size()) != 0) return false;
  auto ctx = new_ctx();
  if (EVP_DecryptInit_ex2(ctx.get(), aes_cipher("cbc", enc_key.size()), bytes_of(enc_key), bytes_of(iv), nullptr) <= 0)
    return false;
  // OpenSSL may need up to one block more than the input while decrypting; the resize at the end
  // cuts the buffer to the real length.
  plaintext.assign(ciphertext.size() + kCbcIvLen, '\0');
  int tail = 0;
  const auto len = update_all(EVP_DecryptUpdate, ctx.get(), bytes_of(plaintext), ciphertext);
  // The final call removes the padding. It fails for a ciphertext that is empty or not a whole
  // number of blocks, even when the tag matched. For 32 bytes that hold 20, the update writes 16
  // and the final call 4.
  if (!len || EVP_DecryptFinal_ex(ctx.get(), bytes_of(plaintext) + *len, &tail) <= 0) return false;
  plaintext.resize(*len + static_cast<std::size_t>(tail));
  return true;
}

// RFC 3394 with its default IV (A6A6A6A6A6A6A6A6), OpenSSL's "AES-nnn-WRAP".
std::string aes_key_wrap(std::string_view kek, std::string_view cek) {
  auto ctx = new_ctx();
  // OpenSSL refuses wrap ciphers through this interface unless the flag is set before
  // initialisation.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  check(EVP_EncryptInit_ex2(ctx.get(), aes_cipher("wrap", kek.size()), bytes_of(kek), nullptr, nullptr));
  std::string out(cek.size() + 8, '\0');
  int len = 0;
  // Key wrap works on the whole key at once, so it takes a single update, with no pieces and no
  // final call. The result is 8 bytes longer than the key, 40 for a 32-byte CEK.
  check(EVP_EncryptUpdate(ctx.get(), bytes_of(out), &len, bytes_of(cek), int_size(cek)));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Returns false for a wrong key or altered data, because the integrity value inside the wrapped
// key then does not match. Whether the recovered length suits "enc" is left to
// jwe_decrypt_compact.
bool aes_key_unwrap(std::string_view kek, std::string_view wrapped, WipedBytes& cek) {
  // A wrapped content key is its 16 to 64 bytes plus 8.
  if (wrapped.size() < 24 || wrapped.size() > 72 || wrapped.size() % 8 != 0) return false;
  auto ctx = new_ctx();
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_DecryptInit_ex2(ctx.get(), aes_cipher("wrap", kek.size()), bytes_of(kek), nullptr, nullptr) <= 0)
    return false;
  cek.bytes.assign(wrapped.size(), '\0');
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), bytes_of(cek.bytes), &len, bytes_of(wrapped), int_size(wrapped)) <= 0)
    return false;
  cek.bytes.resize(static_cast<std::size_t>(len));
  return true;
}

// Takes the caller's value if there is one and draws n random bytes otherwise. An empty value
// counts as not given, while one of the wrong length is an error and is not replaced.
void fill(std::string& out, std::string_view given, std::size_t n, const char* what) {
  if (!given.empty()) {
    if (given.size() != n)
      throw ValueError(std::string("The given JWE ") + what + " must be " + std::to_string(n) + " bytes long.");
    out.assign(given);
    return;
  }
  out.assign(n, '\0');
  if (RAND_bytes(bytes_of(out), static_cast<int>(n)) <= 0)
    throw zintra_core::RuntimeError("OpenSSL could not draw random bytes for the JWE token.");
}

struct Algorithms {
  std::string alg;
  std::string enc;
  AlgParams alg_params;
  EncParams enc_params;
};

Algorithms read_algorithms(const Json& header) {
  if (!header.is_object()) throw ValueError("The JWE protected header must be a JSON object.");
  auto alg = header.find("alg");
  auto enc = header.find("enc");
  if (alg == header.end() || !alg->is_string() || enc == header.end() || !enc->is_string())
    throw ValueError("The JWE protected header must name \"alg\" and \"enc\" as strings.");
  // Refused whatever its value, since ignoring it would hand back compressed bytes as if they were
  // the plaintext.
  if (header.contains("zip")) throw ValueError("Compressed JWE tokens (\"zip\") are not supported.");
  Algorithms out{alg->get<std::string>(), enc->get<std::string>(), {}, {}};
  auto a = alg_params(out.alg);
  auto e = enc_params(out.enc);
  if (!a || !e)
    throw ValueError("Unsupported JWE algorithms: alg=" + zintra_core::pyfmt::repr(out.alg) +
                     ", enc=" + zintra_core::pyfmt::repr(out.enc) + ".");
  out.alg_params = *a;
  out.enc_params = *e;
  return out;
}

void check_key_length(const Algorithms& algs, std::size_t key_len) {
  // With "dir" the caller's key is the CEK, so "enc" sets the length: "dir" with A128CBC-HS256
  // needs 32 bytes, while A128KW with the same "enc" needs 16.
  const std::size_t wanted = algs.alg_params.kind == KeyManagement::direct ? algs.enc_params.cek_len : algs.alg_params.kek_len;
  if (key_len != wanted)
    throw ValueError("The JWE key must be " + std::to_string(wanted) + " bytes long for alg=" +
                     zintra_core::pyfmt::repr(algs.alg) + ", enc=" + zintra_core::pyfmt::repr(algs.enc) + ".");
}

Json parse_header(std::string_view text) {
  try {
    return zintra_core::text::json_loads(text);
  } catch (const ValueError&) {
    // Replaces the parser's own message with a fixed one, for the caller's header and a token's
    // header alike.
    throw ValueError("The JWE protected header is not valid JSON.");
  }
}

}  // namespace

std::string jwe_encrypt_compact(std::string_view protected_header_json, std::string_view plaintext,
                                const zintra_core::SecretStr& key, const JweRandom& random) {
  Json header = parse_header(protected_header_json);
  const Algorithms algs = read_algorithms(header);
  const std::string_view key_bytes = key.get_secret_value();
  check_key_length(algs, key_bytes.size());

  WipedBytes cek;
  std::string encrypted_key;
  // Kept as the caller wrote it, spacing and member order included, unless GCM key wrap has to add
  // members below.
  std::string header_text(protected_header_json);
  switch (algs.alg_params.kind) {
    case KeyManagement::direct:
      // The encrypted key stays empty here, so the token has two dots in a row after its header. A
      // CEK given in random is not used.
      cek.bytes.assign(key_bytes);
      break;
    case KeyManagement::aes_key_wrap:
      fill(cek.bytes, random.cek, algs.enc_params.cek_len, "content-encryption key");
      encrypted_key = aes_key_wrap(key_bytes, cek.bytes);
      break;
    case KeyManagement::aes_gcm_key_wrap: {
      fill(cek.bytes, random.cek, algs.enc_params.cek_len, "content-encryption key");
      std::string wrap_iv;
      fill(wrap_iv, random.key_wrap_iv, kGcmIvLen, "key-wrap IV");
      Sealed wrapped = gcm_seal(key_bytes, wrap_iv, {}, cek.bytes);
      encrypted_key = std::move(wrapped.ciphertext);
      // The header is authenticated data, so the wrap parameters must be in it before the
      // content is encrypted.
      header["iv"] = base64url_encode(wrap_iv);
      // An "iv" or "tag" the caller put in the header is overwritten. The rewritten header is
      // compact with sorted keys, so the same inputs give the same text.
      header["tag"] = base64url_encode(wrapped.tag);
      zintra_core::pyfmt::DumpsOptions compact;
      compact.item_separator = ",";
      compact.key_separator = ":";
      compact.sort_keys = true;
      header_text = zintra_core::pyfmt::json_dumps(header, compact);
      break;
    }
  }

  const std::string encoded_header = base64url_encode(header_text);
  std::string iv;
  fill(iv, random.iv, algs.enc_params.gcm ? kGcmIvLen : kCbcIvLen, "IV");
  Sealed sealed = algs.enc_params.gcm ? gcm_seal(cek.bytes, iv, encoded_header, plaintext)
                                    : cbc_hs_seal(cek.bytes, algs.enc_params, iv, encoded_header, plaintext);

  std::string token = encoded_header;
  const std::size_t binary = encrypted_key.size() + iv.size() + sealed.ciphertext.size() + sealed.tag.size();
  // Base64 turns 3 bytes into 4 characters, and the 8 leaves room for dots and rounding. This just
  // saves reallocations; the token's content does not depend on it.
  token.reserve(encoded_header.size() + binary * 4 / 3 + 8);
  token += '.';
  token += base64url_encode(encrypted_key);
  token += '.';
  token += base64url_encode(iv);
  token += '.';
  token += base64url_encode(sealed.ciphertext);
  token += '.';
  token += base64url_encode(sealed.tag);
  return token;
}

std::string jwe_decrypt_compact(std::string_view token, const zintra_core::SecretStr& key) {
  std::array<std::string_view, 5> parts;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = token.find('.', start);
    // Tested before storing, so a sixth part throws instead of writing past the array. Too few
    // parts, including an empty token that counts as one, are caught after the loop.
    if (count == parts.size()) throw ValueError("A compact JWE token has five parts.");
    parts[count++] = token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != parts.size()) throw ValueError("A compact JWE token has five parts.");
  // In order: header, encrypted key, IV, ciphertext and tag.
  std::array<std::string, 5> decoded;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto bytes = base64url_decode(parts[i]);
    if (!bytes) throw ValueError("A part of the JWE token is not base64url.");
    decoded[i] = std::move(*bytes);
  }
  const Json header = parse_header(decoded[0]);
  const Algorithms algs = read_algorithms(header);
  const std::string_view key_bytes = key.get_secret_value();
  check_key_length(algs, key_bytes.size());

  auto failed = [] { return ValueError("The JWE token could not be decrypted."); };
  WipedBytes cek;
  switch (algs.alg_params.kind) {
    case KeyManagement::direct:
      // With "dir" there is no key to carry, so a token that brings one is malformed.
      if (!decoded[1].empty()) throw failed();
      cek.bytes.assign(key_bytes);
      break;
    case KeyManagement::aes_key_wrap:
      if (!aes_key_unwrap(key_bytes, decoded[1], cek)) throw failed();
      break;
    case KeyManagement::aes_gcm_key_wrap: {
      auto iv = header.find("iv");
      auto tag = header.find("tag");
      if (iv == header.end() || !iv->is_string() || tag == header.end() || !tag->is_string()) throw failed();
      auto wrap_iv = base64url_decode(iv->get<std::string>());
      auto wrap_tag = base64url_decode(tag->get<std::string>());
      if (!wrap_iv || !wrap_tag || !gcm_open(key_bytes, *wrap_iv, {}, decoded[1], *wrap_tag, cek.bytes))
        throw failed();
      break;
    }
  }
  // An unwrapped key can be authentic and still have the wrong size for "enc", such as 16 bytes
  // for A256GCM. Without this check aes_cipher would choose AES-256 and OpenSSL would read past
  // the key's end.
  if (cek.bytes.size() != algs.enc_params.cek_len) throw failed();

  std::string plaintext;
  // The additional data is the header part as it stood in the token, not a re-encoding of the
  // parsed header, which could differ in spacing or order and fail authentication.
  const bool ok = algs.enc_params.gcm
                      ? gcm_open(cek.bytes, decoded[2], parts[0], decoded[3], decoded[4], plaintext)
                      : cbc_hs_open(cek.bytes, algs.enc_params, decoded[2], parts[0], decoded[3], decoded[4], plaintext);
  if (!ok) throw failed();
  return plaintext;
}

namespace detail {

// Swaps in the new size and remembers the old one for the destructor, so nested instances must end
// in reverse order. The change reaches the whole process, and update_all clamps it, so 0 acts as
// 1.
JweUpdatePieceForTests::JweUpdatePieceForTests(std::size_t bytes) : previous_(update_piece_bytes.exchange(bytes)) {}
JweUpdatePieceForTests::~JweUpdatePieceForTests() { update_piece_bytes.store(previous_); }

}  // namespace detail

}  // namespace zintra_ridizirad::utils
