#pragma once
// What the AWS layer's units share: botocore's error classes, the state a session's clients keep
// across calls.
#include <openssl/sha.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zintra_clients/aws/client.hpp"
#include "zintra_clients/provider/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"

namespace zintra_clients::aws {

using zintra_core::exceptions::ExternalError;

// A `botocore.exceptions.<name>` error with its botocore bases.
ExternalError error(std::string_view name, std::string message, Json attributes = Json::object());
// botocore's `ClientError` for an error reply of `operation` (`botocore.errorfactory.<Code>`).
ExternalError client_error(std::string_view code, std::string_view message, std::string_view operation,
                           Json response_metadata);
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

// sign_v4, the scope's key taken from `keys` (when given) and kept there.
void sign_v4(transport::Request& request, const Credentials& credentials, std::string_view region,
             std::string_view service, std::chrono::system_clock::time_point now, SigningKeyCache* keys);

// What the clients of one session share across their calls: the credentials the session resolves
// (its own keys, else the environment, else the files), resolved at the first call that needs
// them and kept for the session's life, as botocore's session keeps them (static keys, which
// never expire: a failed resolution is not kept, the next call tries again); and the signing key
// of the day.
struct SessionCache {
  SigningKeyCache signing_keys;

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
