#pragma once
// A decision invoker whose clients are kept as it builds them (once for a persistent client, at
// every call for a per-call one), so that tests can tell them apart and check their closes.
//
//   class Probe : public testing::KeptClients<PerplexityDMInvoker> {
//    public:
//     using KeptClients::KeptClients;
//   };
//   probe->clients();   // in the order they were built
#include <memory>
#include <mutex>
#include <vector>

#include "zintra_ridizirad/client_management/managed_client.hpp"

namespace zintra_ridizirad::dm_invoker::testing {

template <class Invoker>
class KeptClients : public Invoker {
 public:
  using Invoker::Invoker;

  std::vector<std::shared_ptr<client_management::ManagedClient>> clients() const {
    std::lock_guard lock(*mutex_);
    return *clients_;
  }

 protected:
  std::shared_ptr<client_management::ManagedClient> create_client() override {
    auto client = Invoker::create_client();
    std::lock_guard lock(*mutex_);
    clients_->push_back(client);
    return client;
  }

 private:
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::shared_ptr<client_management::ManagedClient>>> clients_ =
      std::make_shared<std::vector<std::shared_ptr<client_management::ManagedClient>>>();
};

}  // namespace zintra_ridizirad::dm_invoker::testing
