#pragma once
// What the decision provider tests share: a probe base whose clients are kept as the invoker
// builds them (once for a persistent client, at every call for a per-call one), so that tests can
// tell them apart and check their closes, and inline image attachments.
//
//   class Probe : public testing::KeptClients<PerplexityDMInvoker> {
//    public:
//     using KeptClients::KeptClients;
//   };
//   probe->clients();   // in the order they were built
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zintra_ridizirad/client_management/managed_client.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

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

// An inline image attachment named `filename` holding `data`.
inline std::shared_ptr<schema::Attachment> image(std::string filename, std::string data = "img",
                                                 std::string mime_type = "image/png") {
  auto a = std::make_shared<schema::Attachment>();
  a->data = std::move(data);
  a->filename = std::move(filename);
  a->mime_type = std::move(mime_type);
  a->extension = "png";
  return a;
}

}  // namespace zintra_ridizirad::dm_invoker::testing
