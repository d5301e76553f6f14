#pragma once
// A client whose closes are counted and can be made to fail.
#include <memory>
#include <string>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/client_management/managed_client.hpp"

namespace zintra_ridizirad::client_management::testing {

struct CloseLog {
  std::vector<std::string> closed;  // names in closing order
};

class FakeClient : public ManagedClient {
 public:
  FakeClient(std::string name, std::shared_ptr<CloseLog> log = nullptr) : name_(std::move(name)), log_(std::move(log)) {}

  zintra_core::Task<void> close() override {
    ++close_calls;
    // A failing close uses up one planned failure and throws before the flag and the log are
    // touched, so the client still counts as open and can be closed again.
    if (fail_closes > 0) {
      --fail_closes;
      throw zintra_core::RuntimeError("close of " + name_ + " failed");
    }
    closed_ = true;
    if (log_) log_->closed.push_back(name_);
    co_return;
  }
  bool is_closed() override { return closed_; }
  void mark_closed() { closed_ = true; }
  const std::string& name() const { return name_; }

  int close_calls = 0;
  int fail_closes = 0;

 private:
  std::string name_;
  std::shared_ptr<CloseLog> log_;
  bool closed_ = false;
};

}  // namespace zintra_ridizirad::client_management::testing
