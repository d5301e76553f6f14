#pragma once
// Replies scripted one per request on a FakeServer route. A route's first match answers, so a
// test that scripts replies after the route is registered hands the route one handler over a
// queue; once the queue is empty `otherwise` answers.
//
//   ReplyQueue queue;
//   server.on("POST", "/scripted/v1/decide", queue.handler(fake::reply_to));
//   queue.push({fake::error_reply(500)});   // the next request fails, the one after is the fake's
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "support/fake_server.hpp"

namespace zintra_test_support {

class ReplyQueue {
 public:
  void push(std::vector<Reply> replies) {
    std::lock_guard lock(state_->mutex);
    for (auto& reply : replies) state_->replies.push_back(std::move(reply));
  }

  // 599 "no reply scripted": a request the test did not expect.
  static Reply unscripted(const RecordedRequest&) { return Reply::json({{"error", "no reply scripted"}}, 599); }

  // The route's handler: the next scripted reply, else `otherwise` of the request.
  Handler handler(Handler otherwise = unscripted) const {
    return [state = state_, otherwise = std::move(otherwise)](const RecordedRequest& request) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->replies.empty()) {
          Reply next = std::move(state->replies.front());
          state->replies.pop_front();
          return next;
        }
      }
      return otherwise(request);
    };
  }

 private:
  struct State {
    std::mutex mutex;
    std::deque<Reply> replies;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zintra_test_support
