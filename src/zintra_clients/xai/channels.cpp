// The xAI layer's channels: made with the SDK's arguments and kept across clients, so that a
// client made per call neither connects, nor resolves the host, nor starts and joins the threads
// gRPC runs for a channel's callbacks; and the layer's own thread, which drops what gRPC's threads
// must not and expires the channels left unused.
#include "zintra_clients/xai/client.hpp"
#include "zintra_core/build_config.hpp"

#include <mutex>

#if ZINTRA_HAVE_XAI
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <list>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "client_internal.hpp"
#include "zintra_clients/version.hpp"
#endif

namespace zintra_clients::xai {

#if ZINTRA_HAVE_XAI

namespace {

// The layer's own thread. It is never destroyed, nor are the channels kept when the process ends:
// gRPC's threads may hand the thread work until the very end, and a channel destroyed in static
// destruction would shut gRPC down while what it uses may already be gone.
boost::asio::thread_pool& housekeeper() {
  static auto* pool = new boost::asio::thread_pool(1);
  return *pool;
}

// The SDK's retry of calls that found the service unavailable, done by gRPC itself.
constexpr const char* kServiceConfig =
    R"({"methodConfig":[{"name":[{}],"retryPolicy":{"maxAttempts":5,"initialBackoff":"0.1s",)"
    R"("maxBackoff":"1s","backoffMultiplier":2,"retryableStatusCodes":["UNAVAILABLE"]}}]})";

using ChannelArgs = std::map<std::string, Json>;

ChannelArgs channel_args_of(const ClientOptions& o) {
  // The SDK's arguments first, the caller's of the same name replacing them.
  ChannelArgs args{
      {"grpc.max_send_message_length", 20 << 20},
      {"grpc.max_receive_message_length", 20 << 20},
      {"grpc.enable_retries", 1},
      {"grpc.service_config", kServiceConfig},
      {"grpc.keepalive_time_ms", 30000},
      {"grpc.keepalive_timeout_ms", 10000},
      {"grpc.keepalive_permit_without_calls", 1},
      {"grpc.http2.max_pings_without_data", 0},
      {"grpc.primary_user_agent", std::string("zintra-ridizirad/") + zintra_clients::version()},
      // The channel's connections are its own, not shared through gRPC's global pool with another
      // channel of the same arguments: a channel dropped after a failed connection takes its
      // reconnection backoff with it.
      {"grpc.use_local_subchannel_pool", 1},
  };
  for (const auto& [name, value] : o.channel_options) args[name] = value;
  return args;
}

// The target as gRPC takes it: an IP address (with its port) goes to gRPC as an address
// ("ipv4:" / "ipv6:"), not as a name. gRPC resolves a name even when it is an address, and sorts
// what it resolved by connecting a UDP socket to each address: a second socket for every
// channel, beside its connection.
std::string grpc_target_of(const std::string& target) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos || colon + 1 == target.size()) return target;
  for (char c : std::string_view(target).substr(colon + 1))
    if (c < '0' || c > '9') return target;
  std::string_view host = std::string_view(target).substr(0, colon);
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  if (error) return target;
  if (address.is_v4() && !bracketed) return "ipv4:" + target;
  if (address.is_v6() && bracketed) return "ipv6:" + target;
  return target;
}

std::shared_ptr<grpc::ChannelCredentials> credentials_of(const ClientOptions& o) {
  if (o.use_insecure_channel) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions tls;
  if (o.root_certificates) tls.pem_root_certs = *o.root_certificates;
  return grpc::SslCredentials(tls);
}

// What makes two channels the same: the target, the credentials and the arguments. The key is no
// part of it: it goes out as metadata of each call, so clients of different keys share a channel
// and each call still carries its own client's key.
std::string settings_key(const std::string& grpc_target, const ClientOptions& o, const std::string& args_key) {
  std::string key = grpc_target;
  key += '\0';
  if (o.use_insecure_channel) {
    key += "plain";
  } else if (o.root_certificates) {
    key += "tls roots ";
    key += *o.root_certificates;
  } else {
    key += "tls";
  }
  key += args_key;
  return key;
}

// The arguments and their part of the key, made for the channel options of the last client and
// reused while the next ones have the same (an invoker's client per call).
struct ArgsOfOptions {
  std::vector<std::pair<std::string, Json>> channel_options;
  ChannelArgs args;
  std::string key;
};

// The same options, each value of the same JSON type too (1 and 1.0 compare equal, but go to gRPC
// as an integer and as a text).
bool same_options(const std::vector<std::pair<std::string, Json>>& a, const std::vector<std::pair<std::string, Json>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].first != b[i].first || a[i].second.type() != b[i].second.type() || a[i].second != b[i].second) return false;
  return true;
}

std::shared_ptr<const ArgsOfOptions> args_of(const ClientOptions& o) {
  static std::mutex mutex;
  static std::shared_ptr<const ArgsOfOptions> last;
  {
    std::lock_guard lock(mutex);
    if (last && same_options(last->channel_options, o.channel_options)) return last;
  }
  auto made = std::make_shared<ArgsOfOptions>();
  made->channel_options = o.channel_options;
  made->args = channel_args_of(o);
  for (const auto& [name, value] : made->args) {
    made->key += '\0';
    made->key += name;
    made->key += '=';
    made->key += value.dump();
  }
  std::lock_guard lock(mutex);
  last = made;
  return made;
}

std::shared_ptr<const Transport> new_transport(const std::string& grpc_target, const ClientOptions& o,
                                               const ChannelArgs& args) {
  grpc::ChannelArguments arguments;
  for (const auto& [name, value] : args) {
    if (value.is_number_integer())
      arguments.SetInt(name, value.get<int>());
    else
      arguments.SetString(name, value.is_string() ? value.get<std::string>() : value.dump());
  }
  return std::make_shared<const Transport>(grpc::CreateCustomChannel(grpc_target, credentials_of(o), arguments));
}

using TransportPtr = std::shared_ptr<const Transport>;

// Drops `transports` on the layer's thread: the last reference to a channel shuts it down, which
// joins gRPC's callback threads when it was the last channel; no caller waits for that.
void drop_later(std::vector<TransportPtr> transports) {
  if (transports.empty()) return;
  boost::asio::post(housekeeper(), [dropped = std::move(transports)]() mutable { dropped.clear(); });
}

// The kept transports, most recently used first, each dropped once unused for the idle expiry
// (a timer on the layer's thread) or when more than `max_channels` are kept. A client holds its
// transport, and a call its channel, for as long as they live: a dropped channel closes when its
// last call ends.
class KeptTransports {
 public:
  template <class Make>
  TransportPtr get(const std::string& key, const Make& make) {
    std::vector<TransportPtr> dropped;
    TransportPtr transport;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->key != key) continue;
        it->used = now;
        entries_.splice(entries_.begin(), entries_, it);
        return it->transport;
      }
      transport = make();
      if (limits_.max_channels == 0) return transport;
      entries_.push_front(Entry{key, transport, now});
      trim_locked(dropped);
      arm_locked();
    }
    drop_later(std::move(dropped));
    return transport;
  }

  void forget(const Transport* transport) {
    std::vector<TransportPtr> dropped;
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->transport.get() != transport) continue;
        dropped.push_back(std::move(it->transport));
        entries_.erase(it);
        break;
      }
    }
    drop_later(std::move(dropped));
  }

  void set_limits(ChannelCacheLimits limits) {
    std::vector<TransportPtr> dropped;
    {
      std::lock_guard lock(mutex_);
      limits_ = limits;
      trim_locked(dropped);
      armed_ = false;  // the wake set for the former expiry is replaced
      arm_locked();
    }
    drop_later(std::move(dropped));
  }

  ChannelCacheLimits limits() {
    std::lock_guard lock(mutex_);
    return limits_;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string key;
    TransportPtr transport;
    Clock::time_point used;
  };

  void trim_locked(std::vector<TransportPtr>& dropped) {
    while (entries_.size() > limits_.max_channels) {
      dropped.push_back(std::move(entries_.back().transport));
      entries_.pop_back();
    }
  }

  // Wakes the layer's thread when the least recently used transport expires (an earlier wake
  // already set finds nothing to drop and sets the next).
  void arm_locked() {
    if (entries_.empty()) return;
    const auto at = entries_.back().used + limits_.idle_expiry;
    if (armed_ && armed_at_ <= at) return;
    armed_ = true;
    armed_at_ = at;
    timer_.expires_at(at);  // a wait set before ends at once, its generation stale
    timer_.async_wait([this, generation = ++generation_](boost::system::error_code) { expire(generation); });
  }

  void expire(std::uint64_t generation) {
    std::vector<TransportPtr> dropped;  // dropped here, on the layer's thread
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    armed_ = false;
    const auto now = Clock::now();
    while (!entries_.empty() && entries_.back().used + limits_.idle_expiry <= now) {
      dropped.push_back(std::move(entries_.back().transport));
      entries_.pop_back();
    }
    arm_locked();
  }

  std::mutex mutex_;
  std::list<Entry> entries_;
  ChannelCacheLimits limits_;
  boost::asio::steady_timer timer_{housekeeper()};
  bool armed_ = false;
  Clock::time_point armed_at_;
  std::uint64_t generation_ = 0;
};

// Never destroyed, like the thread its timer runs on.
KeptTransports& kept() {
  static auto* transports = new KeptTransports;
  return *transports;
}

}  // namespace

void detail::release_off_grpc_thread(std::shared_ptr<const void> last) noexcept {
  boost::asio::post(housekeeper(), [last = std::move(last)]() mutable { last.reset(); });
}

std::shared_ptr<const Transport> transport_for(const ClientOptions& options, const std::string& target) {
  const std::string grpc_target = grpc_target_of(target);
  const auto args = args_of(options);
  return kept().get(settings_key(grpc_target, options, args->key),
                    [&] { return new_transport(grpc_target, options, args->args); });
}

void forget_transport(const Transport* transport) noexcept {
  try {
    kept().forget(transport);
  } catch (...) {
    // Out of memory while dropping: the transport stays kept until it expires.
  }
}

void set_channel_cache_limits(ChannelCacheLimits limits) { kept().set_limits(limits); }
ChannelCacheLimits channel_cache_limits() { return kept().limits(); }
std::size_t kept_channel_count() { return kept().size(); }

#else

namespace {
std::mutex limits_mutex;
ChannelCacheLimits limits;
}  // namespace

void set_channel_cache_limits(ChannelCacheLimits l) {
  std::lock_guard lock(limits_mutex);
  limits = l;
}
ChannelCacheLimits channel_cache_limits() {
  std::lock_guard lock(limits_mutex);
  return limits;
}
std::size_t kept_channel_count() { return 0; }

#endif

}  // namespace zintra_clients::xai
