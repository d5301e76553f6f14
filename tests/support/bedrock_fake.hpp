#pragma once
// FakeServer dressed as Amazon Bedrock (runtime and control plane): Converse, InvokeModel and
// GetInferenceProfile replies in the services' JSON shapes, every request's SigV4 signature
// recomputed from what arrived (403 InvalidSignatureException on a mismatch, as AWS answers).
//
// Routes for the model kModel (and kProfileArn as a model id): POST /model/{id}/converse,
// POST /model/{id}/invoke; GET /inference-profiles/{kProfileId}. The model kThrottledModel
// answers Converse with 429 ThrottlingException (its type in x-amzn-ErrorType).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace zintra_test_support::bedrock_fake {

inline constexpr const char* kKeyId = "AKIDEXAMPLE";
inline constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
inline constexpr const char* kModel = "anthropic.claude-3-haiku-20240307-v1:0";
inline constexpr const char* kProfileArn =
    "arn:aws:bedrock:us-east-1:123456789012:application-inference-profile/abc123";
inline constexpr const char* kProfileId = "abc123";
inline constexpr const char* kText = "Hello from the fake.";
inline constexpr const char* kThrottledModel = "throttled";

// Why the signature of `request` does not hold, or nullopt when it does (the region and service
// come from the credential scope).
std::optional<std::string> sigv4_verify(const RecordedRequest& request, const std::string& secret);

// The Converse reply the routes answer with.
Json converse_reply();

// ConverseStream: POST /model/{id}/converse-stream answers an event stream
// (application/vnd.amazon.eventstream) whose frames are cut across chunks. kModel: the events of
// stream_events() (text in deltas, a tool use with its input in fragments, the stop, metadata with
// cache counts; every payload padded with "p" as the service pads them). kStreamThrottledModel:
// the first three events, then a throttlingException frame. kStreamCutModel: the first three
// events, then half a frame and the end of the body. kInvalidModel: 400 ValidationException
// before any stream; kThrottledModel: 429 ThrottlingException. kStreamErrorFrameModel: the first
// three events, then an unmodelled error frame (":message-type" error, ":error-code" and
// ":error-message" headers, no payload). kStreamPageModel: a proxy's HTML login page at 200 in the
// stream's place (text/html); kStreamLabelledPageModel: the same page sent as
// application/vnd.amazon.eventstream.
inline constexpr const char* kStreamThrottledModel = "stream-throttled";
inline constexpr const char* kStreamPageModel = "stream-page";
inline constexpr const char* kStreamLabelledPageModel = "stream-labelled-page";
inline constexpr const char* kLoginPage =
    "<!DOCTYPE html><html><head><title>Sign in - Example Corp SSO</title></head>"
    "<body><form action=\"/login\">Authentication required.</form></body></html>";
inline constexpr const char* kStreamErrorFrameModel = "stream-error-frame";
inline constexpr const char* kStreamCutModel = "stream-cut";
inline constexpr const char* kInvalidModel = "invalid-model";
inline constexpr const char* kStreamText = "Hello, streamed world.";
// The events as the SDKs give them ({"<event type>": payload}), padding included.
std::vector<Json> stream_events();
// One event frame, or an exception frame.
std::string event_frame(const std::string& type, const Json& payload);
std::string exception_frame(const std::string& type, const std::string& message);
std::string error_frame(const std::string& code, const std::string& message);

// kShapesModel answers both operations with shapes_events(): every event shape the invoker reads
// (text in deltas and an empty delta, a tool-result block start, a tool use with input fragments
// and one without, the stop, two metadata events), the Converse reply built from them.
inline constexpr const char* kShapesModel = "shapes";
std::vector<Json> shapes_events();

// A scripted answer on both operations, for the invoker tests: the Converse reply that carries
// the content of `events` (blocks in index order, tool inputs joined and parsed, the stop reason,
// usage and metrics of the events), and the event-stream reply of the events themselves, one
// frame each. ConverseStream never puts two event types in one frame.
Json converse_from_events(const std::vector<Json>& events);
Reply converse_reply_of(const std::vector<Json>& events);
Reply stream_reply_of(const std::vector<Json>& events);
// Frames as a body delivers them, cut across chunk boundaries; `cut_last`: the last frame only
// half sent before the body ends.
Reply stream_reply(const std::vector<std::string>& frames, bool cut_last = false);
std::vector<std::string> frames_of(const std::vector<Json>& events);
// The service's 400 ValidationException for a Converse body whose image, video or document
// "format" is outside Bedrock's enums (as @aws-sdk/client-bedrock-runtime 3.1191.0 declares
// them); nullopt for a body the service takes.
std::optional<Reply> refuse_formats(const RecordedRequest& request);
// Why a request is refused before its handler runs: the signature (403), then the formats of a
// Converse body (400); nullopt when it passes. Every route of add_routes() checks this.
std::optional<Reply> refusal(const RecordedRequest& request, const std::string& secret = kSecret);

// Embedding models on InvokeModel, each answering in its family's published shape:
//  - kCohereModel (and kCohereProfileArn as a model id): {"embeddings": [[...] per text], "id",
//    "response_type": "embeddings_floats", "texts"}; with "embedding_types" in the body the
//    by-type form {"embeddings": {"float": [...], ...}, "response_type": "embeddings_by_type"}.
//  - kTitanModel: {"embedding", "embeddingsByType": {"float"}, "inputTextTokenCount"}; the text
//    kFailingText is refused with 400 ValidationException.
//  - kMarengoModel: {"data": [{"embedding"}]} for {"inputType": "text", "inputText"} or
//    {"inputType": "image", "mediaSource": {"base64String"}}.
//  - kThrottledTitanModel: 429 ThrottlingException; kInvalidTitanModel: 400 ValidationException.
//  - kBareTitanModel / kBareMarengoModel: answers without "embedding" / without "data".
// Every vector is embedding_of(the text, or the base64 string). GetInferenceProfile of
// kCohereProfileArn names Cohere's model.
inline constexpr const char* kCohereModel = "cohere.embed-english-v3";
inline constexpr const char* kTitanModel = "amazon.titan-embed-text-v2:0";
inline constexpr const char* kMarengoModel = "us.twelvelabs.marengo-embed-2-7-v1:0";
inline constexpr const char* kThrottledTitanModel = "amazon.titan-embed-throttled";
inline constexpr const char* kInvalidTitanModel = "amazon.titan-embed-invalid";
inline constexpr const char* kBareTitanModel = "amazon.titan-embed-bare";
inline constexpr const char* kBareMarengoModel = "us.twelvelabs.marengo-bare";
inline constexpr const char* kCohereProfileArn =
    "arn:aws:bedrock:us-east-1:123456789012:application-inference-profile/cohere1";
inline constexpr const char* kFailingText = "refuse me";
Json embedding_of(const std::string& input);
// The error replies of the service, its type in x-amzn-ErrorType.
Reply error_reply(const std::string& type, const std::string& message, int status);
// A route whose requests must be signed with `secret` (403 InvalidSignatureException otherwise).
void add_signed(FakeServer& server, const std::string& method, const std::string& path, Handler handler,
                const std::string& secret = kSecret);
// The path of GetInferenceProfile for an identifier (one segment, as the SDK encodes it).
std::string profile_path(const std::string& identifier);
void add_embedding_routes(FakeServer& server, const std::string& secret,
                          const std::function<Handler(Handler)>& wrap);

// `wrap` sees every route's handler (the SDK check's server logs requests through it).
void add_routes(FakeServer& server, std::string secret = kSecret,
                const std::function<Handler(Handler)>& wrap = [](Handler h) { return h; });

}  // namespace zintra_test_support::bedrock_fake
