#pragma once
// A loopback gRPC server speaking the xAI API (the project's proto/ definitions, built into a
// descriptor pool of its own, so the fake shares no generated code with the layer under test): an
// in-process grpc++ callback server on 127.0.0.1 and an ephemeral port, plain or TLS with a
// certificate of test_ca().
//
//   XaiFake fake;
//   fake.script("/xai_api.Models/GetLanguageModel", {XaiReply::message(R"({"name": "grok-4"})")});
//   ... point the client at fake.target() with use_insecure_channel ...
//   fake.calls()[0].requests[0]   // {"name": "grok-4"}, the request as proto JSON
//
// Replies are given and requests recorded as proto JSON with the API's field names. A method's
// scripted replies answer its calls in order, the last one repeating; a handler answers from the
// recorded call. An unscripted method answers UNIMPLEMENTED.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zintra_core/json.hpp"

namespace zintra_test_support {

struct XaiReply {
  std::vector<std::string> messages;  // each reply message as proto JSON
  int code = 0;                       // the final status (gRPC's numbers)
  std::string details;
  double delay = 0;          // seconds before the first message (or the status)
  double message_delay = 0;  // seconds between messages
  bool stall = false;        // after the messages, never finish: only a cancellation ends the call
  bool cut = false;          // after the messages, reset the stream (HTTP/2 RST_STREAM): no status
  // Messages sent as these bytes, not as the JSON at their place: replies no client can parse.
  std::map<std::size_t, std::string> raw;

  static XaiReply message(std::string json) { return XaiReply{.messages = {std::move(json)}}; }
  static XaiReply stream(std::vector<std::string> messages) { return XaiReply{.messages = std::move(messages)}; }
  static XaiReply status(int code, std::string details) {
    return XaiReply{.code = code, .details = std::move(details)};
  }
  XaiReply&& then_status(int c, std::string d) && {
    code = c;
    details = std::move(d);
    return std::move(*this);
  }
  XaiReply&& after(double seconds) && {
    delay = seconds;
    return std::move(*this);
  }
  XaiReply&& stalled() && {
    stall = true;
    return std::move(*this);
  }
  XaiReply&& cut_off() && {
    cut = true;
    return std::move(*this);
  }
  // Message `i` (the messages grown to hold it) goes out as `bytes`.
  XaiReply&& bytes_at(std::size_t i, std::string bytes) && {
    if (messages.size() <= i) messages.resize(i + 1);
    raw[i] = std::move(bytes);
    return std::move(*this);
  }
};

struct XaiCall {
  std::string method;                                // "/xai_api.Chat/GetCompletion"
  std::vector<std::string> requests;                 // each request message as proto JSON
  std::multimap<std::string, std::string> metadata;  // the client's metadata (lower-case names)
  std::string peer;  // the client's end of the connection ("ipv4:127.0.0.1:54321"): one per connection
  zintra_core::Json request(std::size_t i = 0) const;  // a request parsed
};

using XaiHandler = std::function<XaiReply(const XaiCall&)>;

class XaiFake {
 public:
  struct Options {
    bool tls = false;
    bool wrong_host = false;  // a TLS certificate for another host name
  };
  XaiFake();
  explicit XaiFake(Options options);
  ~XaiFake();
  XaiFake(const XaiFake&) = delete;
  XaiFake& operator=(const XaiFake&) = delete;

  int port() const;
  std::string target() const;  // "127.0.0.1:<port>"

  void script(const std::string& method, std::vector<XaiReply> replies);
  void handle(const std::string& method, XaiHandler handler);
  // Odd calls (the first, the third, ...) answer `error`, the others `handler`'s reply.
  void fail_every_other(const std::string& method, XaiReply error, XaiHandler handler);

  std::vector<XaiCall> calls() const;
  int in_flight() const;
  int peak_in_flight() const;
  // Calls the server has seen end (finished or cancelled).
  int completed() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zintra_test_support
