// ConverseStream: the event-stream reply of the Bedrock runtime read frame by frame.
#include <array>

#include "internal.hpp"
#include "zintra_clients/aws/event_stream.hpp"
#include "zintra_clients/transport/errors.hpp"
#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/redact.hpp"

namespace zintra_clients::aws {

namespace bedrock_runtime {

namespace {

// The HTTP status the service model declares for each exception event of ConverseStream
// (@aws-sdk/client-bedrock-runtime's error schemas); botocore gives these errors none.
int status_of_exception(std::string_view type) {
  static const std::array<std::pair<std::string_view, int>, 5> kStatuses = {{
      {"throttlingException", 429},
      {"serviceUnavailableException", 503},
      {"internalServerException", 500},
      {"validationException", 400},
      {"modelStreamErrorException", 424},
  }};
  for (const auto& [name, status] : kStatuses)
    if (name == type) return status;
  return 0;
}

ExternalError streaming_error(const std::string& detail, Json request = nullptr) {
  Json attributes = {{"error", detail}};
  // The request a mid-stream failure stopped, for a text that does not name it.
  if (request.is_object()) attributes["request"] = std::move(request);
  return error("ResponseStreamingError", "An error occurred while reading from response stream: " + detail,
               std::move(attributes));
}

// A stream that ended too soon, as its error says it: what ended it, how many events came first
// and the request (redacted).
ExternalError cut_error(std::string_view ended, std::size_t events, const transport::ResponseStream& body) {
  return streaming_error(provider::cut_stream_text(ended, events, body.method(), body.url()),
                         transport::request_attribute(body.method(), body.url()));
}

}  // namespace

void raise_streaming_error(const std::string& detail) { throw streaming_error(detail); }

struct ConverseStream::State {
  provider::OpenedBody opened;
  EventStreamDecoder decoder;
  std::string chunk;
  std::size_t events = 0;  // handed out so far
  bool stopped = false;    // the messageStop event was handed out
  bool ended = false;
};

ConverseStream::ConverseStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ConverseStream::~ConverseStream() = default;

void ConverseStream::close() {
  if (!state_ || state_->ended) return;
  state_->ended = true;
  if (state_->opened.body) state_->opened.body->close();
}

Task<std::optional<Json>> ConverseStream::next() {
  State& s = *state_;
  while (!s.ended) {
    std::optional<EventMessage> message;
    bool unframed = false;
    try {
      message = s.decoder.next();
    } catch (const ExternalError&) {
      // A corrupt frame (botocore.eventstream's errors): nothing after it can be framed. Before
      // any sound prelude, the body was never a stream (an HTML page, a JSON reply).
      if (s.decoder.framed()) {
        close();
        throw;
      }
      unframed = true;
    }
    // Before its first frame, the first byte decides: a page is refused as soon as it starts.
    if (!message && s.decoder.starts_no_message()) unframed = true;
    if (unframed) {
      // Every byte read so far is held by the decoder: no message has been handed out. What of
      // the body comes at once is read for the error.
      provider::NonStreamReply what{
          .reply = s.opened.body->head(), .format = provider::StreamFormat::aws_event_stream, .known_by_body = true};
      what.reply.body = s.decoder.held();
      // The AWS layer reads no error object out of such a body (JSON or not, it is refused the
      // same way): what comes within the wait is all its error needs.
      auto reading = provider::read_refused_body(error_family(), *s.opened.body, what.reply.body, /*json=*/false);
      what.whole = co_await std::move(reading);
      close();
      throw not_event_stream(what, s.opened.secrets);
    }
    if (message) {
      std::string_view kind = message->text(":message-type").value_or("event");
      if (kind == "event") {
        std::string type(message->text(":event-type").value_or(""));
        Json payload = message->payload.empty() ? Json::object() : zintra_core::text::json_loads(message->payload);
        Json item = Json::object();
        if (type == "messageStop") s.stopped = true;
        item[type] = std::move(payload);
        ++s.events;
        co_return item;
      }
      // An exception (modelled) or an error (unmodelled) frame ends the stream with its error.
      std::string code;
      std::string text;
      if (kind == "exception") {
        code = std::string(message->text(":exception-type").value_or(""));
        // botocore reads a payload that is not JSON as {"message": <the payload>}; one with bytes
        // that are not UTF-8 is read once they are made valid, as an error reply's body is.
        std::optional<Json> payload;
        try {
          payload = json_of_error_text(message->payload);
        } catch (const zintra_core::Exception&) {
          text = s.opened.secrets.blanked_head(message->payload);
        }
        if (payload && payload->is_object()) {
          for (const char* key : {"message", "Message"})
            if (auto it = payload->find(key); it != payload->end() && it->is_string()) {
              text = it->get<std::string>();
              break;
            }
        }
      } else {
        code = std::string(message->text(":error-code").value_or("Unknown"));
        text = std::string(message->text(":error-message").value_or(""));
      }
      s.opened.secrets.blank(text);
      s.opened.secrets.blank(code);
      zintra_core::text::cut_error_text(text);
      zintra_core::text::cut_error_text(code);
      Json metadata = {{"HTTPStatusCode", status_of_exception(code)}, {"HTTPHeaders", Json::object()}, {"RetryAttempts", 0}};
      if (metadata["HTTPStatusCode"] == 0) metadata.erase("HTTPStatusCode");
      ExternalError base = client_error(code, text, "ConverseStream", std::move(metadata));
      close();
      throw ExternalError("botocore.exceptions.EventStreamError", base.what(), base.attributes(),
                          {"botocore.exceptions.ClientError"});
    }
    bool more = false;
    try {
      auto reading = s.opened.body->next_into(s.chunk);
      more = co_await std::move(reading);
    } catch (const ExternalError& e) {
      if (!e.is_instance(transport::error_names::kTransportError)) throw;
      close();
      throw streaming_error(e.what(), transport::request_attribute(s.opened.body->method(), s.opened.body->url()));
    }
    if (!more) {
      s.ended = true;
      // A stream can be cut anywhere, inside a frame or between two: either way before its end.
      if (s.decoder.pending() > 0) throw cut_error("the event stream ended inside a frame", s.events, *s.opened.body);
      if (!s.stopped) throw cut_error("the event stream ended before its messageStop event", s.events, *s.opened.body);
      break;
    }
    s.decoder.feed(s.chunk);
    s.chunk.clear();
  }
  co_return std::nullopt;
}

}  // namespace bedrock_runtime

Task<ConverseStreamResponse> BedrockRuntimeClient::converse_stream(std::string model_id, Json messages,
                                                                   Kwargs params) const {
  auto [path, body] =
      converse_path_and_body("converse_stream", "/converse-stream", model_id, std::move(messages),
                             std::move(params));
  auto opening = open_call(*this, Call{.operation = "ConverseStream",
                                       .path = std::move(path),
                                       .body = std::move(body),
                                       .stream_format = provider::StreamFormat::aws_event_stream});
  provider::OpenedBody opened = co_await std::move(opening);
  ConverseStreamResponse out;
  out.response_metadata = {{"RequestId", opened.body->headers().get("x-amzn-requestid").value_or("")},
                           {"HTTPStatusCode", opened.body->status_code()},
                           {"HTTPHeaders", opened.body->headers().to_json()},
                           {"RetryAttempts", 0}};
  auto state = std::make_unique<bedrock_runtime::ConverseStream::State>();
  state->opened = std::move(opened);
  out.stream = std::make_shared<bedrock_runtime::ConverseStream>(std::move(state));
  co_return out;
}

}  // namespace zintra_clients::aws
