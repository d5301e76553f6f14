#include "zintra_clients/transport/kept_clients.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"

namespace zintra_clients::transport {

namespace asio = boost::asio;

struct KeptHttpClients::State : std::enable_shared_from_this<KeptHttpClients::State> {
  struct Entry {
    asio::execution_context* loop;
    std::shared_ptr<HttpClient> client;
  };

  explicit State(ClientOptions o) : options(std::move(o)) {}

  ClientOptions options;
  mutable std::mutex mutex;
  std::vector<Entry> entries;

  std::shared_ptr<HttpClient> find(asio::execution_context* loop) const {
    std::lock_guard lock(mutex);
    for (const auto& entry : entries)
      if (entry.loop == loop) return entry.client;
    return nullptr;
  }

  // The loop is going away: its client goes first (outside the lock: closing its connections
  // may take a while, and nothing here needs the lock for it).
  void drop(asio::execution_context* loop) noexcept {
    std::shared_ptr<HttpClient> gone;
    {
      std::lock_guard lock(mutex);
      auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.loop == loop; });
      if (it == entries.end()) return;
      gone = std::move(it->client);
      entries.erase(it);
    }
  }

  void drop_all() noexcept {
    std::vector<Entry> gone;
    std::lock_guard lock(mutex);
    gone.swap(entries);
  }
};

namespace {

// A loop's list of the kept clients made on it. Shut down before the services that the
// connections' sockets and timers belong to (a service is shut down before those registered
// earlier, and `on` makes sure they are), it closes those clients while their sockets can still
// be closed: a socket must not outlive its loop.
class LoopKeptClients : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit LoopKeptClients(asio::execution_context& loop) : asio::execution_context::service(loop) {}

  void add(const std::shared_ptr<KeptHttpClients::State>& state) {
    std::lock_guard lock(mutex_);
    std::erase_if(holders_, [](const auto& holder) { return holder.expired(); });
    holders_.push_back(state);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<KeptHttpClients::State>> holders;
    {
      std::lock_guard lock(mutex_);
      holders.swap(holders_);
    }
    for (const auto& holder : holders)
      if (auto state = holder.lock()) state->drop(&context());
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<KeptHttpClients::State>> holders_;
};

asio::execution_context::id LoopKeptClients::id;

}  // namespace

KeptHttpClients::KeptHttpClients(ClientOptions options) : state_(std::make_shared<State>(std::move(options))) {}

KeptHttpClients::~KeptHttpClients() { state_->drop_all(); }

std::shared_ptr<HttpClient> KeptHttpClients::on(const zintra_core::concurrency::Executor& executor) {
  asio::execution_context& loop = asio::query(executor, asio::execution::context);
  if (auto client = state_->find(&loop)) return client;
  // The loop's own executor: a task's executor carries the task's context, which a client kept
  // across calls must not hold on to.
  const auto own = zintra_core::concurrency::loop_executor_of(executor);
  {
    // The socket and timer services exist before the list is registered, so the list is shut
    // down before them.
    asio::ip::tcp::socket socket_service(own);
    asio::steady_timer timer_service(own);
  }
  asio::use_service<LoopKeptClients>(loop).add(state_);
  auto made = std::make_shared<HttpClient>(own, state_->options);
  std::lock_guard lock(state_->mutex);
  for (const auto& entry : state_->entries)
    if (entry.loop == &loop) return entry.client;  // another call on the loop's thread made it first
  state_->entries.push_back({&loop, made});
  return made;
}

void KeptHttpClients::close() noexcept { state_->drop_all(); }

std::size_t KeptHttpClients::loops() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace zintra_clients::transport
