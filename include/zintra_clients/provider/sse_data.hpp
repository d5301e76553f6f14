#pragma once
// The data of an SSE reply's events, read as views for a layer's event stream (provider base):
// events without data (keep-alives) are skipped, and the layer's `accept` sees each other event
// first (it may skip it, or raise for it: the stream then ends). A view is valid until the next
// read. A body that is no event stream ends with the layer's error for it
// (`refuse_if_not_a_stream`); the reply's head and the call's secrets are kept for that and for
// the layer's own errors. `try_next` takes an event an earlier read has already brought, without waiting; `next`
// waits; a loop that tries first awaits once per read of the body, not once per event.
//
//   std::optional<std::string_view> data = events.try_next(accept);
//   if (!data) data = co_await events.next(accept);
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zintra_clients/provider/errors.hpp"
#include "zintra_clients/provider/invalid_response.hpp"
#include "zintra_clients/transport/http.hpp"
#include "zintra_core/concurrency/async.hpp"

namespace zintra_clients::provider {

using zintra_core::Task;

class SseData {
 public:
  SseData() = default;
  SseData(const Layer& layer, transport::Response head, Secrets secrets, std::unique_ptr<transport::SseStream> events)
      : layer_(&layer), head_(std::move(head)), secrets_(std::move(secrets)), events_(std::move(events)) {}

  template <class Accept>
  std::optional<std::string_view> try_next(Accept&& accept) {
    try {
      while (!ended_) {
        std::optional<transport::SseEventView> event = events_->try_next_view();
        if (!event) break;
        if (!event->data.empty() && accept(*event)) {
          ++handed_out_;
          return event->data;
        }
      }
    } catch (const std::bad_alloc&) {
      ended_ = true;
      throw out_of_memory_error("reading an event of a stream");
    }
    return std::nullopt;
  }

  template <class Accept>
  Task<std::optional<std::string_view>> next(Accept accept) {
    try {
      while (!ended_) {
        auto pending = events_->next_view();
        std::optional<transport::SseEventView> event = co_await std::move(pending);
        if (!event) break;
        if (!event->data.empty() && accept(*event)) {
          ++handed_out_;
          co_return event->data;
        }
      }
    } catch (const std::bad_alloc&) {
      ended_ = true;
      throw out_of_memory_error("reading an event of a stream");
    }
    ended_ = true;
    if (std::unique_ptr<transport::SseStream> events = std::move(events_)) {
      saw_done_ = events->done();
      auto refusing = refuse_if_not_a_stream(*layer_, head_, *events, secrets_);
      co_await std::move(refusing);
    }
    co_return std::nullopt;
  }

  // The same as an owned text.
  template <class Accept>
  Task<std::optional<std::string>> next_text(Accept accept) {
    auto pending = next(std::move(accept));
    std::optional<std::string_view> data = co_await std::move(pending);
    if (!data) co_return std::nullopt;
    co_return std::string(*data);
  }

  // Ends the stream (after an error the layer raised for an event).
  void end() noexcept { ended_ = true; }
  bool ended() const noexcept { return ended_; }
  // True once the done sentinel has been read.
  bool saw_done() const noexcept { return saw_done_; }
  // The events handed out so far (for the error of a stream cut short).
  std::size_t events() const noexcept { return handed_out_; }
  // The reply without its body, and the call's secrets.
  const transport::Response& head() const noexcept { return head_; }
  const Secrets& secrets() const noexcept { return secrets_; }

 private:
  const Layer* layer_ = nullptr;
  transport::Response head_;
  Secrets secrets_;
  std::unique_ptr<transport::SseStream> events_;
  bool ended_ = false;
  bool saw_done_ = false;
  std::size_t handed_out_ = 0;
};

}  // namespace zintra_clients::provider
