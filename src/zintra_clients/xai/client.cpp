// The xAI client: options, the per-call context and the models service (channels.cpp makes and
// keeps the channels). With ZINTRA_WITH_XAI off the same functions exist and raise the
// missing-package error.
#include "zintra_clients/xai/client.hpp"
#include "zintra_clients/errors/missing_api_key.hpp"

#include <cstdlib>
#include <string_view>

#include "zintra_clients/provider/client.hpp"
#include "zintra_core/build_config.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/utils/imports.hpp"

#if ZINTRA_HAVE_XAI
#include <google/protobuf/util/time_util.h>

#include <chrono>

#include "client_internal.hpp"
#include "zintra_clients/transport/errors.hpp"
#endif

namespace zintra_clients::xai {

namespace pyfmt = zintra_core::pyfmt;

namespace {

constexpr std::string_view kMissingKey = errors::missing_api_key::kXai;

// Accepts two shapes and keeps their order: an object such as {"x-team": "a"}, or a sequence of
// two-item arrays such as [["x-team", "a"]]. Only the sequence form can carry the same name twice.
// Anything else raises TypeError. Whether gRPC can send the names and values is not checked here;
// the AsyncClient constructor does that through refuse_unsendable_metadata.
std::vector<std::pair<std::string, std::string>> metadata_of(const Json& value) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (value.is_object()) {
    // Strings are taken as they are, without quotes; other values become text through pyfmt::str,
    // since gRPC metadata carries only text or bytes.
    for (const auto& [name, v] : value.items()) pairs.emplace_back(name, v.is_string() ? v.get<std::string>() : pyfmt::str(v));
    return pairs;
  }
  if (!value.is_array()) throw zintra_core::TypeError("metadata must be a sequence of (key, value) pairs");
  for (const auto& pair : value) {
    // The size test comes before pair[0] and pair[1] are read, so a short entry raises TypeError
    // instead of being indexed out of range. An empty outer array passes and gives no metadata.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
      throw zintra_core::TypeError("metadata must be a sequence of (key, value) pairs");
    pairs.emplace_back(pair[0].get<std::string>(), pair[1].is_string() ? pair[1].get<std::string>() : pyfmt::str(pair[1]));
  }
  return pairs;
}

// Unlike metadata, an object is refused here: only a sequence of pairs is taken. Values must be
// integers, strings or booleans, so a float or null raises TypeError.
std::vector<std::pair<std::string, Json>> channel_options_of(const Json& value) {
  std::vector<std::pair<std::string, Json>> options;
  if (!value.is_array()) throw zintra_core::TypeError("channel_options must be a sequence of (name, value) pairs");
  for (const auto& pair : value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
        !(pair[1].is_number_integer() || pair[1].is_string() || pair[1].is_boolean()))
      throw zintra_core::TypeError("channel_options must be a sequence of (name, value) pairs");
    // Channel arguments in gRPC are integers or strings, so a boolean is turned into a number:
    // ["grpc.enable_retries", false] is stored as ("grpc.enable_retries", 0).
    options.emplace_back(pair[0].get<std::string>(), pair[1].is_boolean() ? Json(pair[1].get<bool>() ? 1 : 0) : pair[1]);
  }
  return options;
}

}  // namespace

// Builds ClientOptions from Python-style keyword arguments and hands them to the constructor,
// which does the checks on the key and the metadata. expect_only runs first, before any value is
// read.
std::unique_ptr<AsyncClient> AsyncClient::from_kwargs(const Kwargs& kwargs) {
  kwargs.expect_only("AsyncClient.__init__", {"api_key", "management_api_key", "api_host", "management_api_host",
                                              "metadata", "channel_options", "timeout", "use_insecure_channel"});
  ClientOptions o;
  provider::read_api_key_kwarg(kwargs, o.api_key, true);
  if (auto host = provider::text_kwarg(kwargs, "api_host")) o.api_host = *host;
  // A missing or null keyword leaves the default from ClientOptions in place; this holds for the
  // channel options and the insecure flag below as well.
  if (auto v = kwargs.find("metadata"); v && !v->is_null()) o.metadata = metadata_of(*v);
  if (auto v = kwargs.find("channel_options"); v && !v->is_null()) o.channel_options = channel_options_of(*v);
  provider::read_timeout_kwarg(kwargs, o.timeout);
  if (auto v = kwargs.find("use_insecure_channel"); v && !v->is_null()) o.use_insecure_channel = pyfmt::truthy(*v);
  return std::make_unique<AsyncClient>(std::move(o));
}

#if ZINTRA_HAVE_XAI

ZINTRA_REGISTER_OPTIONAL_PACKAGE(xai_sdk, "xai_sdk", "ZINTRA_WITH_XAI");

namespace {

// Gives the address to dial, always with a port. "localhost:50051" comes back unchanged, while
// "example.com" becomes "example.com:443".
std::string target_of(const std::string& host) {
  // "host:port", "[v6]:port" and "[v6]" / "host" (port 443 added).
  auto bracket = host.rfind(']');
  // Colons inside an IPv6 literal are not port separators, so with a bracket present only a colon
  // after it counts. In "[::1]" the last colon is at 3 and the bracket at 4, so ":443" is added;
  // in "[::1]:50051" the colon at 5 follows the bracket, so the port is kept. Without brackets, a
  // single colon marks a port.
  auto colon = host.rfind(':');
  bool has_port = colon != std::string::npos && (bracket == std::string::npos ? host.find(':') == colon : colon > bracket);
  return has_port ? host : host + ":443";
}

// gRPC's rules for what a call may send as metadata. A name is lower-case letters, digits, '-',
// '_' and '.' (no ':' pseudo-header, never empty); a value is printable ASCII unless the name ends
// in "-bin" (binary metadata, base64-encoded on the wire). grpc++ hands both to gRPC core
// unchecked, and core refuses the whole batch, after logging the offending value in full (a key
// among them), and grpc++ aborts the process on the refusal: so both are checked here, when the
// client is made, and refused with the transport's LocalProtocolError, which never quotes a value.
bool legal_metadata_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

// The size must exceed four, so the bare name "-bin" does not count as binary, while "trace-bin"
// does and its value skips the printable check.
bool binary_metadata(std::string_view name) { return name.size() > 4 && name.substr(name.size() - 4) == "-bin"; }

// An empty value is legal. The two comparisons also refuse bytes of 0x80 and up whether char is
// signed or not: as negative numbers they fall below 0x20, as positive ones they exceed 0x7e.
bool legal_metadata_value(std::string_view value) {
  for (char c : value)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Needs o.api_key to be set, as it is dereferenced without a test; the constructor makes sure of
// that first. The target serves only to fill the URL of the error.
void refuse_unsendable_metadata(const ClientOptions& o, const std::string& target) {
  const std::string url = "grpc://" + target;
  // The key goes out as "authorization: Bearer <key>".
  if (!legal_metadata_value(o.api_key->get_secret_value()))
    throw transport::LocalProtocolError(
        "Illegal API key: it goes out as gRPC metadata, which takes printable ASCII only (no line break, "
        "NUL or non-ASCII byte; a key read from a file may end with a line break).",
        "POST", url);
  // Counted from 1 for the error text. A bad name is reported by its position alone; a bad value
  // can be reported by name, because the name has passed its own check by then.
  std::size_t position = 0;
  for (const auto& [name, value] : o.metadata) {
    ++position;
    if (!legal_metadata_name(name))
      throw transport::LocalProtocolError(
          "Illegal metadata name (metadata entry " + std::to_string(position) +
              "): gRPC takes lower-case letters, digits, '-', '_' and '.' only.",
          "POST", url);
    if (!binary_metadata(name) && !legal_metadata_value(value))
      throw transport::LocalProtocolError("Illegal metadata value in entry " + name +
                                              ": gRPC takes printable ASCII only (a name ending in -bin takes "
                                              "any bytes).",
                                          "POST", url);
  }
}

// Turns one value of a field into JSON through protobuf reflection. The index picks the element of
// a repeated field and is ignored for a singular one, for which message_to_json passes 0. Repeated
// and singular fields need different getters, and protobuf aborts when the wrong one is used,
// hence the choice in each case.
Json field_value(const google::protobuf::Message& message, const google::protobuf::FieldDescriptor* field, int index) {
  using FD = google::protobuf::FieldDescriptor;
  const auto* r = message.GetReflection();
  bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
    case FD::CPPTYPE_INT32: return repeated ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field);
    case FD::CPPTYPE_INT64: return repeated ? r->GetRepeatedInt64(message, field, index) : r->GetInt64(message, field);
    case FD::CPPTYPE_UINT32: return repeated ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field);
    case FD::CPPTYPE_UINT64: return repeated ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field);
    case FD::CPPTYPE_DOUBLE: return repeated ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field);
    // The float is widened to double in JSON, so 0.1f shows up as about 0.10000000149.
    case FD::CPPTYPE_FLOAT: return repeated ? r->GetRepeatedFloat(message, field, index) : r->GetFloat(message, field);
    case FD::CPPTYPE_BOOL: return repeated ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field);
    // Enums are given by the name of their value, not by number.
    case FD::CPPTYPE_ENUM: {
      const auto* value = repeated ? r->GetRepeatedEnum(message, field, index) : r->GetEnum(message, field);
      return value->name();
    }
    case FD::CPPTYPE_STRING: {
      std::string text = repeated ? r->GetRepeatedString(message, field, index) : r->GetString(message, field);
      // CPPTYPE_STRING covers both string and bytes fields. Bytes become a JSON binary value
      // because they need not be valid UTF-8, which JSON text must be.
      if (field->type() == FD::TYPE_BYTES) return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
      return text;
    }
    case FD::CPPTYPE_MESSAGE: {
      const auto& inner = repeated ? r->GetRepeatedMessage(message, field, index) : r->GetMessage(message, field);
      // A timestamp becomes RFC 3339 text instead of an object with seconds and nanos: seconds = 1
      // gives "1970-01-01T00:00:01Z". The copy gives TimeUtil the concrete Timestamp type it
      // takes, where reflection returns only a Message.
      if (field->message_type()->full_name() == "google.protobuf.Timestamp") {
        google::protobuf::Timestamp stamp;
        stamp.CopyFrom(inner);
        return google::protobuf::util::TimeUtil::ToString(stamp);
      }
      // Nested messages recurse through message_to_json, so the JSON is as deep as the message.
      return message_to_json(inner);
    }
  }
  return nullptr;
}

}  // namespace

// Every field the message type declares gets a key, set or not, so readers can rely on the key
// being there. A map field counts as repeated and comes out as an array of entries with "key" and
// "value", not as an object.
Json message_to_json(const google::protobuf::Message& message) {
  Json out = Json::object();
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    if (field->is_repeated()) {
      // An empty repeated field gives [], never null.
      Json items = Json::array();
      for (int k = 0; k < reflection->FieldSize(message, field); ++k) items.push_back(field_value(message, field, k));
      out[field->name()] = std::move(items);
    } else if (field->has_presence() && !reflection->HasField(message, field)) {
      // Null marks a field that tracks presence and was not set, such as a submessage, an optional
      // scalar or the inactive members of a oneof. A plain proto3 scalar has no presence, so it
      // takes the branch below and shows its default, such as 0 or "".
      out[field->name()] = nullptr;
    } else {
      out[field->name()] = field_value(message, field, 0);
    }
  }
  return out;
}

// Each entry ties a full gRPC path to the kind of call it makes. Both must agree with the service
// definition: a wrong path is answered as unimplemented, and the kind must match the way the call
// is started.
Methods::Methods(const std::shared_ptr<grpc::Channel>& channel)
    : get_completion("/xai_api.Chat/GetCompletion", detail::Method::NORMAL_RPC, channel),
      get_completion_chunk("/xai_api.Chat/GetCompletionChunk", detail::Method::SERVER_STREAMING, channel),
      generate_image("/xai_api.Image/GenerateImage", detail::Method::NORMAL_RPC, channel),
      get_language_model("/xai_api.Models/GetLanguageModel", detail::Method::NORMAL_RPC, channel),
      get_image_generation_model("/xai_api.Models/GetImageGenerationModel", detail::Method::NORMAL_RPC, channel),
      upload_file("/xai_api.Files/UploadFile", detail::Method::CLIENT_STREAMING, channel),
      list_files("/xai_api.Files/ListFiles", detail::Method::NORMAL_RPC, channel),
      retrieve_file("/xai_api.Files/RetrieveFile", detail::Method::NORMAL_RPC, channel),
      delete_file("/xai_api.Files/DeleteFile", detail::Method::NORMAL_RPC, channel),
      retrieve_file_content("/xai_api.Files/RetrieveFileContent", detail::Method::SERVER_STREAMING, channel) {}

// The parameter is moved into options first, so the later initialisers read options and not o.
// Members are initialised in the order the class declares them, so options, target and transport
// must be declared in that order.
AsyncClient::Impl::Impl(ClientOptions o)
    : options(std::move(o)),
      target(target_of(options.api_host)),
      transport(transport_for(options, target)) {}

// Must run on a fresh context before its call starts, since metadata and deadline are read at the
// start. A ClientContext serves one call only, so each retry needs a new one prepared here.
void AsyncClient::Impl::prepare(grpc::ClientContext& context) const {
  context.AddMetadata("authorization", "Bearer " + options.api_key->get_secret_value());
  for (const auto& [name, value] : options.metadata) context.AddMetadata(name, value);
  // The deadline is a fixed point in time that bounds the whole call, including the reading of a
  // stream. With a timeout of 2.5 the call ends with DEADLINE_EXCEEDED 2.5 seconds from now,
  // unless it finishes earlier.
  auto seconds = std::chrono::duration<double>(options.timeout.value_or(kDefaultTimeout));
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds));
}

namespace {

// gRPC's own refusal of a reply's metadata over the channel's limit ("received initial metadata
// size exceeds limit", "received trailing ...").
bool metadata_over_limit(const grpc::Status& status) {
  const std::string& message = status.error_message();
  // The code alone is not enough, because servers also answer RESOURCE_EXHAUSTED for quotas and
  // rate limits. Those say nothing about the connection, so the text must match too before the
  // channel is given up.
  return status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED && message.starts_with("received ") &&
         message.find("metadata size exceeds limit") != std::string::npos;
}

}  // namespace

ExternalError AsyncClient::Impl::rpc_error(const grpc::Status& status, grpc::ClientContext& context) const {
  // The channel may be waiting out a failed connection's backoff, failing every call at once
  // meanwhile, or its connection may be going down under it (after a reply whose metadata gRPC
  // refused for its size, a call started before the connection is gone fails with it without
  // reaching the server): the next client (a retry) connects anew instead.
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE || metadata_over_limit(status))
    forget_transport(transport.get());
  // gRPC fills the debug string when the call finishes, so this is called with the final status
  // and the same context.
  return make_rpc_error(static_cast<int>(status.error_code()), status.error_message(), context.debug_error_string(),
                        {options.api_key->get_secret_value()});
}

// The order matters: the key is resolved, its presence checked, then the metadata, and only then
// is Impl built, which obtains the transport. A refusal therefore leaves no channel behind.
AsyncClient::AsyncClient(ClientOptions options) {
  options.api_key = provider::resolve_api_key(std::move(options.api_key), {"XAI_API_KEY"});
  if (!options.api_key) throw zintra_core::ValueError(std::string(kMissingKey));
  refuse_unsendable_metadata(options, target_of(options.api_host));
  impl_ = std::make_shared<Impl>(std::move(options));
  // Reads from impl_->options because the parameter has been moved from by now.
  for (const auto& [name, value] : impl_->options.metadata) impl_->known_metadata.emplace_back(value);
}

// Both accessors return references into Impl, which stay valid only as long as it does.
const ClientOptions& AsyncClient::options() const noexcept { return impl_->options; }
const std::string& AsyncClient::target() const noexcept { return impl_->target; }

namespace {

using ImplPtr = std::shared_ptr<AsyncClient::Impl>;

// Free coroutines taking the client's state by value, so the task outlives the `models()` handle.
Task<Json> get_model(ImplPtr self, std::string name) {
  auto& impl = *self;
  auto call = std::make_shared<detail::UnaryCall<xai_api::GetModelRequest, xai_api::LanguageModel>>();
  call->request.set_name(std::move(name));
  auto rpc = impl.unary(call, impl.unary_start<xai_api::GetModelRequest>(impl.methods.get_language_model));
  co_await std::move(rpc);
  co_return message_to_json(call->response);
}

// Same steps as get_model and the same request type, but with the image method and its own
// response message.
Task<Json> get_image_model(ImplPtr self, std::string name) {
  auto& impl = *self;
  auto call = std::make_shared<detail::UnaryCall<xai_api::GetModelRequest, xai_api::ImageGenerationModel>>();
  call->request.set_name(std::move(name));
  auto rpc = impl.unary(call, impl.unary_start<xai_api::GetModelRequest>(impl.methods.get_image_generation_model));
  co_await std::move(rpc);
  co_return message_to_json(call->response);
}

}  // namespace

// Not a coroutine itself: it copies the shared pointer into get_model's frame, so nothing in the
// task refers back to this Models object.
Task<Json> Models::get_language_model(std::string name) { return get_model(impl_, std::move(name)); }
Task<Json> Models::get_image_generation_model(std::string name) { return get_image_model(impl_, std::move(name)); }

#else

// Lets the accessors below compile in a build without the package. No instance is made, as the
// constructor always throws.
struct AsyncClient::Impl {
  ClientOptions options;
  std::string target;
};

namespace {
// The final throw keeps the [[noreturn]] promise should the package check come back normally;
// returning from such a function is undefined behaviour.
[[noreturn]] void missing() {
  zintra_core::utils::check_optional_packages("xai_sdk", zintra_core::utils::Extras("xai"));
  throw zintra_core::ImportError("xai_sdk");
}
}  // namespace

AsyncClient::AsyncClient(ClientOptions) { missing(); }
const ClientOptions& AsyncClient::options() const noexcept { return impl_->options; }
const std::string& AsyncClient::target() const noexcept { return impl_->target; }
// The co_return makes this a coroutine, though it is never reached. The error is thus raised
// inside the task and goes to its promise, not straight out of the call expression.
Task<Json> Models::get_language_model(std::string) {
  missing();
  co_return Json();
}
Task<Json> Models::get_image_generation_model(std::string) {
  missing();
  co_return Json();
}

#endif

// Shared by both builds. It drops one reference to Impl; a model task still running holds its own,
// so the state outlives the client until that task is done.
AsyncClient::~AsyncClient() = default;

}  // namespace zintra_clients::xai
