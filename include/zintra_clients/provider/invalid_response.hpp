#pragma once
// The errors of a malformed reply, for the readers of a layer's replies (the invokers): a body that
// is not the object the API promises (null, a number, a text or a list), or a member the reply is
// read by of the wrong type, a reply to a streamed request that is no event stream. Read on, such
// a reply would be an empty success; reported as a connection failure, it would be retried. The
// error names the field and the type, never the value: a hostile or broken reply may echo
// anything. Here too: the error of a stream that ends cleanly before its terminator.
//
//   throw provider::invalid_response(openai::error_family(), provider::kOpenAIInvalidResponse,
//                                    "output", "a list", response["output"]);
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zintra_clients/provider/errors.hpp"
#include "zintra_clients/transport/http.hpp"

namespace zintra_clients::provider {

// The SDKs' own classes for it (each in its layer's family).
inline constexpr std::string_view kOpenAIInvalidResponse = "openai.APIResponseValidationError";
inline constexpr std::string_view kAnthropicInvalidResponse = "anthropic.APIResponseValidationError";
inline constexpr std::string_view kGoogleInvalidResponse = "google.genai.errors.UnknownApiResponseError";

// "Data returned by API invalid for expected schema: `<field>` must be <expected>, not <type>."
// (`field` "" for the whole reply: "the reply must be ..."); attributes `message`, `field`, and
// `body` null.
ExternalError invalid_response(const ErrorFamily& family, std::string_view qualified_name, std::string_view field,
                               std::string_view expected, const Json& value);

// ---------------------------------------------------------------------------------------------
// Event streams

// Whether a reply's Content-Type lets its body be read as an event stream: "text/event-stream"
// with any parameters does, and so do a missing or empty type (servers that send none) and types
// this check does not know. What is plainly a document of another kind does not: HTML, XML, JSON
// (with its "+json" and line-delimited forms), images, audio, video and PDF.
bool may_be_event_stream(std::string_view content_type);

// The streams a layer reads: server-sent events, and the binary event stream of the AWS services.
enum class StreamFormat : unsigned char { none, server_sent_events, aws_event_stream };
inline constexpr std::string_view kSseMediaType = "text/event-stream";
inline constexpr std::string_view kAwsEventStreamMediaType = "application/vnd.amazon.eventstream";
// The media type of such a stream ("" for none).
constexpr std::string_view media_type_of(StreamFormat format) noexcept {
  switch (format) {
    case StreamFormat::server_sent_events: return kSseMediaType;
    case StreamFormat::aws_event_stream: return kAwsEventStreamMediaType;
    case StreamFormat::none: break;
  }
  return {};
}

// Whether a Content-Type names JSON ("application/json", a "+json" type, any parameters): a reply
// to a streamed request that says so is a whole reply or an error object, read to its end.
bool names_json(std::string_view content_type);

// How long the body of a reply refused as no event stream is read on (after its head, or after
// the first bytes that showed it), for the error's excerpt: what has arrived by then (at most
// kMaxParsedErrorBody) is all that is read, so a page that trickles in is refused as soon as one
// that comes at once (transport::ResponseStream::read_what_arrives). A body of JSON is read to
// its end instead.
inline constexpr std::chrono::milliseconds kNonStreamBodyWait{250};

// What more of a refused body is read for its error, after what `bytes` holds, up to
// kMaxParsedErrorBody: a body of JSON (`json`: by its content type or by its first bytes, a whole
// reply or an error object, which keeps its class) to its end, within the call's own timeouts (a
// failure there is the family's connection or timeout error, as one while sending is); any other
// what of it arrives within kNonStreamBodyWait; a body that is no HTTP reply (a replay) to its
// end. True when that is all of the body. The one reading of every refusal.
zintra_core::Task<bool> read_refused_body(const ErrorFamily& family, transport::AsyncStream<std::string>& body,
                                          std::string& bytes, bool json);

// The most of a reply's body that the error of an unreadable stream quotes.
inline constexpr std::size_t kReplyExcerptBytes = 240;

// What came in place of an event stream.
struct NonStreamReply {
  // The reply's head and what came of its body, from its first bytes on.
  transport::Response reply;
  // The stream asked for.
  StreamFormat format = StreamFormat::server_sent_events;
  // Known by its body, not by its content type: that let it pass for a stream (the stream's type,
  // or none), but its first lines, or its first bytes, hold nothing of one.
  bool known_by_body = false;
  // `reply.body` is all of the body (not the head of a body read for a short while only).
  bool whole = true;
};

// The error of a reply to a streamed request that is not an event stream (a proxy's HTML login
// page, a compatible server that ignores "stream" and sends its whole reply as JSON), in
// `qualified_name` of the layer's family: not retried, since every attempt gets the same page.
// The message names the content type that came, the one a stream has (or, for a reply labelled as
// a stream, that its body held none) and the request (redacted); it never quotes the body, whose
// head (secrets blanked, valid UTF-8, at most kReplyExcerptBytes, " ..." after it when more
// came) is the attribute "reply_excerpt". `status_code` and `response` as a status error has them.
// The class is the family's `invalid_response` ("zintra_clients.NotAnEventStream" in a family
// without one): what `Layer::not_event_stream` raises unless its layer reads such a body itself.
ExternalError not_event_stream_error(const ErrorFamily& family, const NonStreamReply& what, const Secrets& secrets);

class Layer;

// The end of an SSE reply's events, before its reader raises the error of a stream cut short: a
// body that was no event stream (transport::SseStream::foreign) is refused here, once what more of
// it comes is read (`read_refused_body`), with the layer's `not_event_stream`: final, after one
// request, as a page sent as "text/html" is. Returns when the events were a stream.
zintra_core::Task<void> refuse_if_not_a_stream(const Layer& layer, const transport::Response& head,
                                              transport::SseStream& events, const Secrets& secrets);

// The body of such a reply as a JSON object with a truthy "error" member (the error object of the
// provider or of a proxy in front of it), for a layer's `not_event_stream`; nullopt for any other
// body, and for one over kMaxParsedErrorBody.
std::optional<Json> json_error_object(const transport::Response& reply);

// What ended a stream too soon, as the error of a cut stream says it: "<ended>, after N events
// (POST <redacted URL>)." (the request left out when there is no URL).
std::string cut_stream_text(std::string_view ended, std::size_t events, std::string_view method, std::string_view url);

// Raises the error of an event stream whose body ended cleanly before its terminator
// (`terminator`: "its message_stop event"): a connection cut, in the family's connection error
// (httpx's RemoteProtocolError for a family without one, as that SDK lets those through). The
// message says what was missing, after how many events, and names the request.
[[noreturn]] void raise_cut_stream(const ErrorFamily& family, std::string_view terminator, std::size_t events,
                                   std::string_view method, std::string_view url);

}  // namespace zintra_clients::provider
