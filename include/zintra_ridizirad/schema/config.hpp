#pragma once
// The small configuration records that invokers and catalogs take: how an invoker holds its
// provider client (ClientConfig), thinking (ThinkingConfig), text truncation (TruncationConfig),
// automatic attachment uploads (AutoUploadConfig) and prompt-builder selection
// (PromptSelectionConfig).
//
// Every record is validated when it is built, from its fields or from a mapping of them; a record
// that fails is never built (zintra_core::ValidationError lists every failing field).
//
//   auto shared = ClientConfig::create({.lifecycle = ClientLifecycle::PERSISTENT, .manager = manager});
//   AutoUploadConfig uploads({.max_concurrency = 4});
//   auto truncation = TruncationConfig::from_json({{"max_length", 512}, {"truncate_side", "LEFT"}});
//
// ClientConfig is immutable and compared and hashed by identity: two invokers share a
// manager-tracked client only when they were given the very same ClientConfig object. It is
// therefore only made through its factories, which return a shared pointer; the client manager
// keeps weak references to it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "zintra_core/json.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/schema/enums.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"

namespace zintra_clients::transport {
class HttpClient;
}
namespace zintra_ridizirad::client_management {
class ClientManager;
}

namespace zintra_ridizirad::schema {

// The name of a prompt builder: surrounding white space is stripped, and at least one character
// must remain.
using PromptBuilderName = std::string;

// Automatic upload of attachments before a call. Unknown keys are ignored.
struct AutoUploadConfig {
  bool enabled = true;
  std::int64_t max_concurrency = 8;  // at least 1

  struct Fields {
    bool enabled = true;
    std::int64_t max_concurrency = 8;
  };
  AutoUploadConfig() = default;
  explicit AutoUploadConfig(Fields fields);
  static AutoUploadConfig from_json(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
  std::string repr() const;
};

// Whether the model reasons before it answers, and with what effort. Unknown keys are refused.
struct ThinkingConfig {
  bool enabled = true;
  // Portable effort; which values a provider accepts is the provider invoker's decision. At least
  // one character (not stripped).
  std::optional<std::string> effort;
  zintra_core::Json kwargs;  // an empty object from the constructors

  struct Fields {
    bool enabled = true;
    std::optional<std::string> effort;
    zintra_core::ObjectJson kwargs;  // {} unless given
  };
  explicit ThinkingConfig(Fields fields);
  ThinkingConfig();
  ThinkingConfig(const ThinkingConfig& other);
  ThinkingConfig(ThinkingConfig&& other) noexcept;
  ThinkingConfig& operator=(const ThinkingConfig& other);
  ThinkingConfig& operator=(ThinkingConfig&& other) noexcept;
  ~ThinkingConfig();
  static ThinkingConfig from_json(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
  std::string repr() const;
};

// Which named prompt builder the LM invoker catalog attaches: by exact model id, by provider, or
// by default. A provider key may be given as the provider's text value. Unknown keys are ignored.
struct PromptSelectionConfig {
  std::map<std::string, PromptBuilderName> model_id_prompt_names;
  std::map<ModelProvider, PromptBuilderName> provider_prompt_names;
  std::optional<PromptBuilderName> default_prompt_name;

  struct Fields {
    std::map<std::string, PromptBuilderName> model_id_prompt_names;
    std::map<ModelProvider, PromptBuilderName> provider_prompt_names;
    std::optional<PromptBuilderName> default_prompt_name;
  };
  PromptSelectionConfig() = default;
  explicit PromptSelectionConfig(Fields fields);
  static PromptSelectionConfig from_json(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
  std::string repr() const;
};

// The maximum length of a text input and the side that is cut: RIGHT keeps the beginning, LEFT
// keeps the end. `truncate_side` may be unset. Unknown keys are ignored.
struct TruncationConfig {
  std::int64_t max_length = 1;  // required; at least 1
  std::optional<TruncateSide> truncate_side = TruncateSide::RIGHT;

  struct Fields {
    std::int64_t max_length = 0;
    std::optional<TruncateSide> truncate_side = TruncateSide::RIGHT;
  };
  explicit TruncationConfig(Fields fields);
  // `max_length` is required here ("missing" otherwise).
  static TruncationConfig from_json(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
  std::string repr() const;

 private:
  TruncationConfig() = default;
};

class ClientConfig;
using ClientConfigPtr = std::shared_ptr<const ClientConfig>;

// How an invoker holds its provider client. EPHEMERAL (the default): a fresh client per provider
// operation, closed afterwards. PERSISTENT: one retained client; await the invoker's
// release_resources() before shutdown.
//
// The record only refers to the HTTP client and the manager; it never closes either. An
// EPHEMERAL configuration carries neither, because it would close a client it does not own.
class ClientConfig : public std::enable_shared_from_this<ClientConfig> {
 public:
  struct Fields {
    ClientLifecycle lifecycle = ClientLifecycle::EPHEMERAL;
    // A caller-built transport client; unset: the invoker manages its own transport.
    std::shared_ptr<zintra_clients::transport::HttpClient> http_client;
    // A caller-owned manager that tracks this configuration's clients and closes them.
    std::shared_ptr<client_management::ClientManager> manager;
  };

  // A new configuration. ValidationError (one "value_error" entry carrying the ownership message,
  // with the RidiziradValueError as its cause) for an EPHEMERAL lifecycle with an HTTP client or
  // a manager.
  static ClientConfigPtr create(Fields fields);
  // EPHEMERAL, no HTTP client, no manager.
  static ClientConfigPtr create();
  // From keyword arguments: "lifecycle" as text (or null-free JSON), "http_client" and "manager"
  // as handles holding shared pointers of those types (or JSON null). Unknown keywords, a
  // lifecycle that is no member's value and values of another type are refused.
  static ClientConfigPtr from_kwargs(const zintra_core::Kwargs& kwargs);

  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  ClientLifecycle lifecycle() const noexcept { return lifecycle_; }
  const std::shared_ptr<zintra_clients::transport::HttpClient>& http_client() const noexcept { return http_client_; }
  const std::shared_ptr<client_management::ClientManager>& manager() const noexcept { return manager_; }

  // Identity: equal only to itself, hashed by address.
  bool operator==(const ClientConfig& other) const noexcept { return this == &other; }
  std::size_t hash() const noexcept { return std::hash<const void*>{}(this); }

  // "ClientConfig(lifecycle=<ClientLifecycle.EPHEMERAL: 'ephemeral'>, http_client=None, manager=None)"
  std::string repr() const;

 private:
  explicit ClientConfig(Fields fields);

  ClientLifecycle lifecycle_;
  std::shared_ptr<zintra_clients::transport::HttpClient> http_client_;
  std::shared_ptr<client_management::ClientManager> manager_;
};

// The ownership rule's message.
inline constexpr const char* EPHEMERAL_OWNERSHIP_MESSAGE =
    "client_config with an injected `http_client` or `manager` requires lifecycle=ClientLifecycle.PERSISTENT; "
    "an ephemeral client config would close a client it does not own. Use a persistent client lifecycle for a "
    "shared client.";

}  // namespace zintra_ridizirad::schema

template <>
struct std::hash<zintra_ridizirad::schema::ClientConfig> {
  std::size_t operator()(const zintra_ridizirad::schema::ClientConfig& config) const noexcept { return config.hash(); }
};
