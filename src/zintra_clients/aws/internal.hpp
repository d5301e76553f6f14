#pragma once
// What the AWS layer's units share: botocore's error classes, the state a session's clients keep
// across calls.
#include <openssl/sha.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_clients/aws/client.hpp"
#include "zintra_clients/provider/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::aws {

using zintra_core::exceptions::ExternalError;

// A `botocore.exceptions.<name>` error with its botocore bases.
ExternalError error(std::string_view name, std::string message, Json attributes = Json::object());
// The classes the request path raises itself (`AwsWire::errors()`): a failed status is
// botocore's ClientError, a reply to a streamed call that is no event stream
// botocore.parsers.ResponseParserError.
const provider::ErrorFamily& error_family();
// The error of a reply to a streamed call that is no event stream, known by its content type
// (`AwsWire::not_event_stream`) or by its first bytes (ConverseStream).
ExternalError not_event_stream(const provider::NonStreamReply& what, const provider::Secrets& secrets);
// botocore's `ClientError` for an error reply of `operation` (`botocore.errorfactory.<Code>`).
ExternalError client_error(std::string_view code, std::string_view message, std::string_view operation,
                           Json response_metadata);
// The JSON of an error's text (a reply's body, an exception frame's payload), read once any bytes
// that are not UTF-8 are made valid (U+FFFD in its message, never a failure of the error itself);
// raises as json_loads does for text that is not JSON. A reply's body (`reply_bytes`) is read as
// its bytes are (json_loads_bytes: past a byte-order mark that opens it).
Json json_of_error_text(std::string_view text, bool reply_bytes = false);
// Sends a call of `client` whose reply body is read as it arrives (its status checked, an error
// reply raised as `send` raises it), through the core the client keeps for its operation, as
// `send` goes.
Task<provider::OpenedBody> open_call(const ServiceClient& client, ServiceClient::Call call);
// PartialCredentialsError for one of the two keys given without the other.
void check_explicit(const ExplicitKeys& keys);
// The path and body of a Converse-shaped call (`suffix` after the model id), refused before
// anything is sent as botocore refuses it. The values of `params` are written into the body and
// taken down after.
std::pair<std::string, std::string> converse_path_and_body(const std::string& function, const std::string& suffix,
                                                           std::string_view model_id, Json messages, Kwargs&& params);

// HMAC-SHA256 (RFC 2104) under one key: the hash states after the key's inner and outer padded
// blocks are made once, and each message's MAC goes on from copies of them (two of a MAC's
// compressions fewer). The states are wiped when it goes.
class HmacSha256 {
 public:
  using Mac = std::array<unsigned char, 32>;
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = default;
  HmacSha256& operator=(const HmacSha256&) = default;
  Mac mac(std::string_view data) const;

 private:
  SHA256_CTX inner_, outer_;
};

// The SigV4 key of the last credential scope signed for: a key serves every request signed with
// one secret on one day for one region and service, so its four HMACs (and its padded blocks'
// hashing) are made once a day rather than once a call. Thread-safe.
class SigningKeyCache {
 public:
  SigningKeyCache() = default;
  SigningKeyCache(const SigningKeyCache&) = delete;
  SigningKeyCache& operator=(const SigningKeyCache&) = delete;
  // The MAC of `data` under the scope's key, the key from `derive` when it is not the last one.
  // Made where the key is kept: no copy of the key's states (and no wiping of one) a signature.
  HmacSha256::Mac mac(std::string_view secret, std::string_view date, std::string_view region,
                      std::string_view service, const std::function<HmacSha256()>& derive, std::string_view data);

 private:
  std::mutex mutex_;
  SecretStr secret_;
  std::string date_, region_, service_;
  std::optional<HmacSha256> key_;
};

// The canonical requests of the last few shapes of request signed, each with its date and payload
// hash (the two values that change from one request to the next of a shape) left as slots, and
// the hash state after its whole blocks before the first slot. A request of the same method, URL,
// fields (before the signature's own) and token has the same canonical request but for those
// slots. A few are kept so that a client's calls of two operations (Converse, ConverseStream) or
// two models do not replace each other's. A template that holds a token is wiped when it goes.
// Thread-safe.
class CanonicalTemplates {
 public:
  // Where a canonical request's changing values are: the X-Amz-Content-Sha256 and X-Amz-Date
  // values and the payload hash on its last line.
  struct Slots {
    std::size_t content_hash = 0, date = 0, payload = 0;
  };
  struct Shape {
    std::string_view method, url;
    std::span<const std::pair<std::string, std::string>> fields;
    const SecretStr* token = nullptr;
  };
  CanonicalTemplates() = default;
  CanonicalTemplates(const CanonicalTemplates&) = delete;
  CanonicalTemplates& operator=(const CanonicalTemplates&) = delete;

  // The digest of the canonical request of a request of a kept shape with `amz_date` (16
  // characters) and `payload_hash` (64) in its slots, hashed on from the template's state (the
  // text between the slots hashed where the template holds it: no copy of it); its signed names
  // appended to `names_to`. False when no template is of its shape.
  bool digest(const Shape& shape, std::string_view amz_date, std::string_view payload_hash,
              std::array<unsigned char, 32>& out, std::string& names_to) const;
  // Keeps `text` (the canonical request of a request of `shape`) for the next requests, in place
  // of the template used longest ago. Its slots come in the order of the text (the content hash,
  // the date, the payload hash), as the signed names' order puts them.
  void keep(const Shape& shape, std::string_view text, const Slots& slots, std::string_view names);

 private:
  struct Template {
    Template() = default;
    ~Template() { wipe(); }
    Template(const Template&) = delete;
    Template& operator=(const Template&) = delete;
    bool matches(const Shape& shape) const;
    void wipe() noexcept;

    bool held = false;
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<SecretStr> token;
    std::string text, names;
    Slots slots;
    SHA256_CTX prefix{};
    std::size_t prefix_size = 0;
  };
  static constexpr std::size_t kKept = 4;

  mutable std::mutex mutex_;
  std::array<Template, kKept> templates_;
  // The template the last digest used (tried first, and passed over by a keep), and the one the
  // next keep replaces.
  mutable std::size_t last_ = 0;
  std::size_t next_ = 0;
};

struct SigningMemo::State {
  SigningKeyCache keys;
  CanonicalTemplates canonical;
};

// sign_v4, the scope's key taken from `memo` (when given) and kept there, the canonical request
// made from its template when the request is of the template's shape.
void sign_v4(transport::Request& request, const Credentials& credentials, std::string_view region,
             std::string_view service, std::chrono::system_clock::time_point now, SigningMemo::State* memo);

// What the clients of one session share across their calls: the credentials the session resolves
// (its own keys, else the environment, else the files), resolved at the first call that needs
// them and kept for the session's life, as botocore's session keeps them (static keys, which
// never expire: a failed resolution is not kept, the next call tries again); and what signing
// keeps (the signing key of the day, the last few canonical requests).
struct SessionCache {
  SigningMemo signing;

  // The credentials of a call: the client's own keys when it was given any, else the session's.
  std::shared_ptr<const Credentials> credentials(const ExplicitKeys& client_keys, const ExplicitKeys& session_keys) {
    if (client_keys.access_key_id || client_keys.secret_access_key)
      return std::make_shared<const Credentials>(resolve_credentials(client_keys, session_keys));
    std::lock_guard lock(mutex_);
    if (!resolved_) resolved_ = std::make_shared<const Credentials>(resolve_credentials(client_keys, session_keys));
    return resolved_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const Credentials> resolved_;
};

}  // namespace zintra_clients::aws
