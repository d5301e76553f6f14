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
// before any stream; kThrottledModel: 429 ThrottlingException.
inline constexpr const char* kStreamThrottledModel = "stream-throttled";
inline constexpr const char* kStreamCutModel = "stream-cut";
inline constexpr const char* kInvalidModel = "invalid-model";
inline constexpr const char* kStreamText = "Hello, streamed world.";
// The events as the SDKs give them ({"<event type>": payload}), padding included.
std::vector<Json> stream_events();
// One event frame, or an exception frame.
std::string event_frame(const std::string& type, const Json& payload);
std::string exception_frame(const std::string& type, const std::string& message);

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

// `wrap` sees every route's handler (the SDK check's server logs requests through it).
void add_routes(FakeServer& server, std::string secret = kSecret,
                const std::function<Handler(Handler)>& wrap = [](Handler h) { return h; });

}  // namespace zintra_test_support::bedrock_fake
