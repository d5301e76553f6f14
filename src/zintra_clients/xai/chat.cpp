// Chat and image generation: the request built from JSON by hand (bytes copied once, no JSON tree
// of the request on the way), the replies converted once into plain structs, the stream
// accumulated as it arrives.
#include "zintra_core/build_config.hpp"
#include "zintra_clients/xai/client.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/imports.hpp"

#if ZINTRA_HAVE_XAI
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include <cctype>
#include <string_view>

#include "client_internal.hpp"
#include "zintra_core/text/pyfmt.hpp"
#endif

namespace zintra_clients::xai {

#if ZINTRA_HAVE_XAI

namespace pyfmt = zintra_core::pyfmt;
using zintra_core::TypeError;
using zintra_core::ValueError;

namespace {

// Names the message type and the key, so a misspelt field deep in a nested mapping can be located.
[[noreturn]] void no_field(std::string_view type, const std::string& key) {
  throw ValueError("Message type \"xai_api." + std::string(type) + "\" has no field named \"" + key + "\".");
}

// Returns a reference into the JSON value, so the text is not copied here; the value must outlive
// the use of the reference.
const std::string& text_at(const Json& value, std::string_view what) {
  if (!value.is_string()) throw TypeError(std::string(what) + " must be a str, not " + pyfmt::repr(value));
  return value.get_ref<const std::string&>();
}

// Booleans and floats are refused, even 1.0, because the JSON library keeps them apart from
// integers.
std::int32_t int_at(const Json& value, std::string_view what) {
  if (!value.is_number_integer()) throw TypeError(std::string(what) + " must be an int, not " + pyfmt::repr(value));
  return value.get<std::int32_t>();
}

// Integers are accepted as well, so a temperature of 1 need not be written as 1.0.
float float_at(const Json& value, std::string_view what) {
  if (!value.is_number()) throw TypeError(std::string(what) + " must be a float, not " + pyfmt::repr(value));
  return value.get<float>();
}

// Follows the same rule as flag_of in the builders: an integer is true when it is not zero.
bool bool_at(const Json& value, std::string_view what) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  throw TypeError(std::string(what) + " must be a bool, not " + pyfmt::repr(value));
}

// An enum given by name or number.
template <class E>
E enum_at(const Json& value, std::string_view what) {
  // Both lookups go through the enum's descriptor, so a number must be declared just as a name
  // must. An undeclared number is refused here instead of travelling in the message, and a value
  // of another JSON type leaves found null and gets the same error.
  const auto* descriptor = google::protobuf::GetEnumDescriptor<E>();
  const google::protobuf::EnumValueDescriptor* found = nullptr;
  if (value.is_string()) found = descriptor->FindValueByName(value.get_ref<const std::string&>());
  else if (value.is_number_integer()) found = descriptor->FindValueByNumber(value.get<int>());
  if (!found) throw ValueError("Invalid " + std::string(what) + ": " + pyfmt::str(value));
  return static_cast<E>(found->number());
}

// Demands the binary JSON type, which chat::file produces. The bytes go straight into the
// message's own string, without a temporary.
void bytes_at(const Json& value, std::string* out) {
  if (!value.is_binary()) throw TypeError("data must be bytes, not " + pyfmt::repr(value));
  const auto& bytes = value.get_binary();
  out->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The parser wants a full RFC 3339 time with a zone. The x_search builder writes that form; a
// hand-written mapping must bring it itself, since "2024-05-01" alone fails here.
void timestamp_at(const Json& value, google::protobuf::Timestamp* out) {
  if (!google::protobuf::util::TimeUtil::FromString(text_at(value, "date"), out))
    throw ValueError("Invalid isoformat string: " + pyfmt::repr(value));
}

// A single string counts as a list of one, so "stop": "END" and "stop": ["END"] give the same
// request. Values are appended, and nothing already in the field is removed.
void texts_at(const Json& value, std::string_view what, google::protobuf::RepeatedPtrField<std::string>* out) {
  if (value.is_string()) {
    out->Add(std::string(value.get_ref<const std::string&>()));
    return;
  }
  if (!value.is_array()) throw TypeError(std::string(what) + " must be a sequence of str");
  for (const auto& v : value) out->Add(std::string(text_at(v, what)));
}

// The walk that the message converters share. f sets the field and returns true, or returns false
// for a key it does not know, which becomes the error naming type and key. A new field therefore
// needs a branch that ends in true. When something throws, the message stays partly filled and
// should be discarded.
template <class F>
void each_field(const Json& object, std::string_view type, F&& f) {
  if (!object.is_object()) throw TypeError(std::string(type) + " must be a mapping, not " + pyfmt::repr(object));
  for (const auto& [key, value] : object.items()) {
    // Null means not given. The test comes before f, so a null under an unknown key passes without
    // an error.
    if (value.is_null()) continue;
    if (!f(key, value)) no_field(type, key);
  }
}

// detail takes the enum names that chat::image writes, or their numbers. Without the key the field
// is left unset.
void image_url_of(const Json& json, xai_api::ImageUrlContent* out) {
  each_field(json, "ImageUrlContent", [&](const std::string& key, const Json& v) {
    if (key == "image_url") out->set_image_url(text_at(v, key));
    else if (key == "detail") out->set_detail(enum_at<xai_api::ImageDetail>(v, "image detail"));
    else return false;
    return true;
  });
}

// Reads the one-key items that the builders write. The nested mappings get their own each_field,
// so an unknown key is reported against the inner type, such as FileContent.
void content_of(const Json& json, xai_api::Content* out) {
  each_field(json, "Content", [&](const std::string& key, const Json& v) {
    if (key == "text") {
      out->set_text(text_at(v, key));
    } else if (key == "image_url") {
      // Asking for the mutable submessage already creates it, so an empty mapping still marks the
      // content as an image.
      image_url_of(v, out->mutable_image_url());
    } else if (key == "file") {
      auto* file = out->mutable_file();
      each_field(v, "FileContent", [&](const std::string& k, const Json& f) {
        if (k == "file_id") file->set_file_id(text_at(f, k));
        else if (k == "data") bytes_at(f, file->mutable_data());
        else if (k == "filename") file->set_filename(text_at(f, k));
        else if (k == "mime_type") file->set_mime_type(text_at(f, k));
        else if (k == "url") file->set_url(text_at(f, k));
        else return false;
        return true;
      });
    } else {
      return false;
    }
    return true;
  });
}

// Covers calls replayed from an earlier reply. Arguments given as a string go out unchanged, since
// the model's text need not be valid JSON; other values are serialised first.
void tool_call_of(const Json& json, xai_api::ToolCall* out) {
  each_field(json, "ToolCall", [&](const std::string& key, const Json& v) {
    if (key == "id") out->set_id(text_at(v, key));
    else if (key == "type") out->set_type(enum_at<xai_api::ToolCallType>(v, "tool call type"));
    else if (key == "status") out->set_status(enum_at<xai_api::ToolCallStatus>(v, "tool call status"));
    else if (key == "error_message") out->set_error_message(text_at(v, key));
    else if (key == "function") {
      // The submessage is created before its fields are read, so a call with an empty function
      // mapping still has its function set.
      auto* function = out->mutable_function();
      each_field(v, "FunctionCall", [&](const std::string& k, const Json& f) {
        if (k == "name") function->set_name(text_at(f, k));
        else if (k == "arguments") function->set_arguments(f.is_string() ? f.get<std::string>() : pyfmt::json_dumps(f));
        else return false;
        return true;
      });
    } else {
      return false;
    }
    return true;
  });
}

// Keys may come in any order because each branch fills its own field. A role is not demanded here:
// a message without one keeps the field's default.
void message_of(const Json& json, xai_api::Message* out) {
  each_field(json, "Message", [&](const std::string& key, const Json& v) {
    if (key == "role") {
      out->set_role(enum_at<xai_api::MessageRole>(v, "role"));
    } else if (key == "content") {
      if (!v.is_array()) throw TypeError("content must be a sequence");
      // Makes room for the items at once, so the repeated field does not grow step by step on a
      // long message.
      out->mutable_content()->Reserve(static_cast<int>(v.size()));
      for (const auto& c : v) content_of(c, out->add_content());
    } else if (key == "reasoning_content") {
      out->set_reasoning_content(text_at(v, key));
    } else if (key == "name") {
      out->set_name(text_at(v, key));
    } else if (key == "tool_calls") {
      if (!v.is_array()) throw TypeError("tool_calls must be a sequence");
      for (const auto& c : v) tool_call_of(c, out->add_tool_calls());
    } else if (key == "encrypted_content") {
      out->set_encrypted_content(text_at(v, key));
    } else if (key == "tool_call_id") {
      out->set_tool_call_id(text_at(v, key));
    } else {
      return false;
    }
    return true;
  });
}

// Whether the tool runs on xAI's side (anything but a function).
bool tool_of(const Json& json, xai_api::Tool* out) {
  // Set by the three search and execution kinds and left false for a function. The answer later
  // decides how many outputs of the reply are taken into account.
  bool server_side = false;
  each_field(json, "Tool", [&](const std::string& key, const Json& v) {
    if (key == "function") {
      auto* f = out->mutable_function();
      // "parameters" may be schema text, as chat::tool writes it, or a mapping, which is
      // serialised here; the message holds text in both cases.
      each_field(v, "Function", [&](const std::string& k, const Json& x) {
        if (k == "name") f->set_name(text_at(x, k));
        else if (k == "description") f->set_description(text_at(x, k));
        else if (k == "strict") f->set_strict(bool_at(x, k));
        else if (k == "parameters") f->set_parameters(x.is_string() ? x.get<std::string>() : pyfmt::json_dumps(x));
        else return false;
        return true;
      });
    } else if (key == "web_search") {
      server_side = true;
      auto* w = out->mutable_web_search();
      // Domain lists accept a single string too, through texts_at. The nested user location is
      // checked as its own type, so a stray key there is reported as WebSearchUserLocation.
      each_field(v, "WebSearch", [&](const std::string& k, const Json& x) {
        if (k == "excluded_domains") texts_at(x, k, w->mutable_excluded_domains());
        else if (k == "allowed_domains") texts_at(x, k, w->mutable_allowed_domains());
        else if (k == "enable_image_understanding") w->set_enable_image_understanding(bool_at(x, k));
        else if (k == "user_location") {
          auto* l = w->mutable_user_location();
          each_field(x, "WebSearchUserLocation", [&](const std::string& n, const Json& y) {
            if (n == "country") l->set_country(text_at(y, n));
            else if (n == "city") l->set_city(text_at(y, n));
            else if (n == "region") l->set_region(text_at(y, n));
            else if (n == "timezone") l->set_timezone(text_at(y, n));
            else return false;
            return true;
          });
        } else {
          return false;
        }
        return true;
      });
    } else if (key == "x_search") {
      server_side = true;
      auto* s = out->mutable_x_search();
      each_field(v, "XSearch", [&](const std::string& k, const Json& x) {
        // The dates go through timestamp_at and become protobuf timestamps, unlike the text fields
        // around them.
        if (k == "from_date") timestamp_at(x, s->mutable_from_date());
        else if (k == "to_date") timestamp_at(x, s->mutable_to_date());
        else if (k == "allowed_x_handles") texts_at(x, k, s->mutable_allowed_x_handles());
        else if (k == "excluded_x_handles") texts_at(x, k, s->mutable_excluded_x_handles());
        else if (k == "enable_image_understanding") s->set_enable_image_understanding(bool_at(x, k));
        else if (k == "enable_video_understanding") s->set_enable_video_understanding(bool_at(x, k));
        else return false;
        return true;
      });
    } else if (key == "code_execution") {
      server_side = true;
      // The tool has no options, so a callback that knows no key rejects whatever is set. The walk
      // also makes sure that the value is a mapping.
      each_field(v, "CodeExecution", [](const std::string&, const Json&) { return false; });
      // The call is made for its side effect: it creates the empty submessage, and that alone
      // marks the tool as code execution.
      out->mutable_code_execution();
    } else {
      return false;
    }
    return true;
  });
  return server_side;
}

// A string must be one of the three short words; an enum name such as TOOL_MODE_AUTO is accepted
// only in the mapping form, under "mode". The mapping form also carries function_name, as
// chat::required_tool writes it.
void tool_choice_of(const Json& json, xai_api::ToolChoice* out) {
  if (json.is_string()) {
    const auto& mode = json.get_ref<const std::string&>();
    if (mode == "auto") out->set_mode(xai_api::TOOL_MODE_AUTO);
    else if (mode == "none") out->set_mode(xai_api::TOOL_MODE_NONE);
    else if (mode == "required") out->set_mode(xai_api::TOOL_MODE_REQUIRED);
    else throw ValueError("Invalid tool choice: " + mode + ". Must be one of: auto, none, required");
    return;
  }
  each_field(json, "ToolChoice", [&](const std::string& key, const Json& v) {
    if (key == "mode") out->set_mode(enum_at<xai_api::ToolMode>(v, "tool mode"));
    else if (key == "function_name") out->set_function_name(text_at(v, key));
    else return false;
    return true;
  });
}

// The short words cover the two formats that need nothing more. A schema needs the mapping form of
// chat::response_format, where "schema" may be text or a mapping to serialise.
void response_format_of(const Json& json, xai_api::ResponseFormat* out) {
  if (json.is_string()) {
    const auto& type = json.get_ref<const std::string&>();
    if (type == "text") out->set_format_type(xai_api::FORMAT_TYPE_TEXT);
    else if (type == "json_object") out->set_format_type(xai_api::FORMAT_TYPE_JSON_OBJECT);
    else throw ValueError("Invalid response format: " + type + ". Must be one of: text, json_object");
    return;
  }
  each_field(json, "ResponseFormat", [&](const std::string& key, const Json& v) {
    if (key == "format_type") out->set_format_type(enum_at<xai_api::FormatType>(v, "format type"));
    else if (key == "schema") out->set_schema(v.is_string() ? v.get<std::string>() : pyfmt::json_dumps(v));
    else return false;
    return true;
  });
}

// The order is part of the meaning: include_of takes the position plus one as the enum's number.
// Inserting or sorting names would silently request other options.
constexpr std::string_view kIncludeOptions[] = {
    "web_search_call_output", "x_search_call_output", "code_execution_call_output", "collections_search_call_output",
    "attachment_search_call_output", "mcp_call_output", "inline_citations", "verbose_streaming"};

// The name's index is shifted by one, so "web_search_call_output" at 0 gives 1 and
// "inline_citations" at 6 gives 7. An unknown name is answered with the list built from the same
// table.
xai_api::IncludeOption include_of(const Json& value) {
  const std::string& name = text_at(value, "include");
  for (std::size_t i = 0; i < std::size(kIncludeOptions); ++i)
    if (name == kIncludeOptions[i]) return static_cast<xai_api::IncludeOption>(i + 1);
  std::string choices;
  for (auto option : kIncludeOptions) choices += (choices.empty() ? "" : ", ") + std::string(option);
  throw ValueError("Invalid include option: " + name + ". Must be one of: " + choices);
}

// A value that is not a string is turned into text first, so the number 3 is refused with a
// message quoting 3 and not with a type error.
xai_api::ReasoningEffort effort_of(const Json& value) {
  std::string name = value.is_string() ? value.get<std::string>() : pyfmt::str(value);
  if (name == "none") return xai_api::EFFORT_NONE;
  if (name == "low") return xai_api::EFFORT_LOW;
  if (name == "medium") return xai_api::EFFORT_MEDIUM;
  if (name == "high") return xai_api::EFFORT_HIGH;
  throw ValueError("Invalid reasoning effort: " + name + ". Must be one of: ('none', 'low', 'medium', 'high')");
}

Usage usage_of(const xai_api::SamplingUsage& u) {
  Usage out{.completion_tokens = u.completion_tokens(),
            .reasoning_tokens = u.reasoning_tokens(),
            .prompt_tokens = u.prompt_tokens(),
            .total_tokens = u.total_tokens(),
            .prompt_text_tokens = u.prompt_text_tokens(),
            .cached_prompt_text_tokens = u.cached_prompt_text_tokens(),
            .prompt_image_tokens = u.prompt_image_tokens(),
            .num_sources_used = u.num_sources_used()};
  out.server_side_tools_used.assign(u.server_side_tools_used().begin(), u.server_side_tools_used().end());
  // The cost is copied only when the server sent it, so a missing cost can be told from a cost of
  // zero.
  if (u.has_cost_in_usd_ticks()) out.cost_in_usd_ticks = u.cost_in_usd_ticks();
  return out;
}

// Moves the strings out of the reply to spare copies of long arguments, so the protobuf calls must
// not be read afterwards. The calls are appended to out, whose earlier entries stay.
void tool_calls_of(google::protobuf::RepeatedPtrField<xai_api::ToolCall>& calls, std::vector<ToolCall>& out) {
  out.reserve(out.size() + static_cast<std::size_t>(calls.size()));
  for (auto& c : calls) {
    ToolCall call{.id = std::move(*c.mutable_id()), .type = c.type(), .status = c.status()};
    if (c.has_error_message()) call.error_message = std::move(*c.mutable_error_message());
    if (c.has_function()) {
      call.function.name = std::move(*c.mutable_function()->mutable_name());
      call.function.arguments = std::move(*c.mutable_function()->mutable_arguments());
    }
    out.push_back(std::move(call));
  }
}

// A CompletionMessage or a Delta.
template <class M>
CompletionMessage message_from(M& m) {
  // Works for both message types because they share these accessors. The texts are moved, which
  // leaves m emptied; its role is a plain number and is simply read.
  CompletionMessage out{.content = std::move(*m.mutable_content()),
                        .reasoning_content = std::move(*m.mutable_reasoning_content()),
                        .role = m.role()};
  tool_calls_of(*m.mutable_tool_calls(), out.tool_calls);
  out.encrypted_content = std::move(*m.mutable_encrypted_content());
  return out;
}

using ImplPtr = std::shared_ptr<AsyncClient::Impl>;
using RequestPtr = std::shared_ptr<const Chat::Request>;

// The shared pointer is a parameter and so lives in the coroutine's frame, which keeps the request
// and, through it, the client's implementation alive while the call is awaited.
Task<ChatResponse> chat_sample(RequestPtr request) {
  auto& impl = *request->impl;
  auto call = std::make_shared<detail::UnaryCall<xai_api::GetCompletionsRequest, xai_api::GetChatCompletionResponse>>();
  // The request is shared by the chat's calls, not copied into each.
  call->keep_alive = request;
  // message is a plain pointer into the shared request. It stays valid for gRPC because the call
  // object holds the same request in keep_alive, even if the task is dropped early.
  auto rpc = impl.unary(call, [start = impl.unary_start<xai_api::GetCompletionsRequest>(impl.methods.get_completion),
                               message = &request->request](auto* context, auto*, auto* reply, auto done) {
    start(context, message, reply, std::move(done));
  });
  co_await std::move(rpc);
  // An empty index makes every assistant output count, which is the choice when a tool ran on the
  // server; otherwise reading starts with output 0. The reply is passed by reference because
  // response_of empties it.
  co_return response_of(call->response, request->server_side_tools ? OutputIndex() : OutputIndex(0));
}

// The chat stream: each chunk converted once and folded into the reply so far.
class ChatStream final : public transport::AsyncStream<ChatStreamItem> {
 public:
  // The index starts here and may later be cleared by accumulate, so it belongs to the reply so
  // far and not to a single chunk.
  ChatStream(transport::AsyncStreamPtr<ChatChunk> chunks, OutputIndex index) : chunks_(std::move(chunks)) {
    response_.index = index;
  }

  // Returns nullopt when the chunks end; an error of the call surfaces from the awaited read. The
  // reply must be updated before the chunk is moved into the item, since accumulate reads the
  // chunk and sets its index.
  Task<std::optional<ChatStreamItem>> next() override {
    auto read = chunks_->next();
    std::optional<ChatChunk> chunk = co_await std::move(read);
    if (!chunk) co_return std::nullopt;
    accumulate(response_, *chunk);
    co_return ChatStreamItem{response_, std::move(*chunk)};  // braces: an aggregate (clang 14 takes no parentheses)
  }

 private:
  transport::AsyncStreamPtr<ChatChunk> chunks_;
  ChatResponse response_;
};

// self is taken by value to keep the client's implementation alive until the task ends, as the
// image request, unlike a chat's, does not hold it.
Task<ImageResponse> image_sample(ImplPtr self, std::shared_ptr<const xai_api::GenerateImageRequest> request) {
  auto& impl = *self;
  auto call = std::make_shared<detail::UnaryCall<xai_api::GenerateImageRequest, xai_api::ImageResponse>>();
  // Holds the request for as long as the call object lives, because the start function below gets
  // just a raw pointer to it.
  call->keep_alive = request;
  auto rpc = impl.unary(call, [start = impl.unary_start<xai_api::GenerateImageRequest>(impl.methods.generate_image),
                               message = request.get()](auto* context, auto*, auto* reply, auto done) {
    start(context, message, reply, std::move(done));
  });
  co_await std::move(rpc);
  ImageResponse out;
  out.model = std::move(*call->response.mutable_model());
  out.usage = usage_of(call->response.usage());
  for (auto& image : *call->response.mutable_images()) {
    GeneratedImage g{.respect_moderation = image.respect_moderation()};
    // An image comes as base64 or as an address depending on the format asked for, so each is set
    // only if the reply has it.
    if (image.has_base64()) g.base64 = std::move(*image.mutable_base64());
    if (image.has_url()) g.url = std::move(*image.mutable_url());
    out.images.push_back(std::move(g));
  }
  co_return out;
}

// Turns an error caught before a task existed into a task that throws it when run. The co_return
// is not reached, but without it this would be an ordinary function that throws at the call.
template <class T>
Task<T> failed(std::exception_ptr error) {
  std::rethrow_exception(error);
  co_return T{};
}

}  // namespace

// Fills r from the model, the messages and the keywords, and returns whether a tool runs on the
// server. The name check comes first, which is why the chain of branches below ends without a case
// for unknown keys: a new keyword must be added both to this list and to the chain.
bool build_chat_request(xai_api::GetCompletionsRequest& r, std::string model, const Json& messages, const Kwargs& kwargs) {
  kwargs.expect_only("create", {"user", "max_tokens", "seed", "stop", "temperature", "top_p", "logprobs",
                                "top_logprobs", "tools", "tool_choice", "parallel_tool_calls", "response_format",
                                "frequency_penalty", "presence_penalty", "reasoning_effort", "search_parameters",
                                "store_messages", "previous_response_id", "use_encrypted_content", "max_turns",
                                "include", "agent_count", "conversation_id"});
  r.set_model(std::move(model));
  if (!messages.is_array()) throw TypeError("messages must be a sequence of messages");
  r.mutable_messages()->Reserve(static_cast<int>(messages.size()));
  for (const auto& m : messages) message_of(m, r.add_messages());
  bool server_side = false;
  for (const auto& [key, v] : kwargs.values().items()) {
    // conversation_id is an accepted keyword but has no field in the request, so it is passed over
    // here.
    if (v.is_null() || key == "conversation_id") continue;
    if (key == "user") r.set_user(text_at(v, key));
    else if (key == "max_tokens") r.set_max_tokens(int_at(v, key));
    else if (key == "seed") r.set_seed(int_at(v, key));
    else if (key == "stop") texts_at(v, key, r.mutable_stop());
    else if (key == "temperature") r.set_temperature(float_at(v, key));
    else if (key == "top_p") r.set_top_p(float_at(v, key));
    else if (key == "logprobs") r.set_logprobs(bool_at(v, key));
    else if (key == "top_logprobs") r.set_top_logprobs(int_at(v, key));
    else if (key == "tools") {
      if (!v.is_array()) throw TypeError("tools must be a sequence of tools");
      // tool_of must stand on the left of the ||. The other way round, the first server-side tool
      // would short-circuit the expression, and the tools after it would neither be added nor
      // checked.
      for (const auto& t : v) server_side = tool_of(t, r.add_tools()) || server_side;
    } else if (key == "tool_choice") tool_choice_of(v, r.mutable_tool_choice());
    else if (key == "parallel_tool_calls") r.set_parallel_tool_calls(bool_at(v, key));
    else if (key == "response_format") response_format_of(v, r.mutable_response_format());
    else if (key == "frequency_penalty") r.set_frequency_penalty(float_at(v, key));
    else if (key == "presence_penalty") r.set_presence_penalty(float_at(v, key));
    else if (key == "reasoning_effort") r.set_reasoning_effort(effort_of(v));
    else if (key == "search_parameters") {
      // These parameters go through protobuf's own JSON parser instead of a converter written by
      // hand. Unknown fields are kept an error, in line with each_field.
      google::protobuf::util::JsonParseOptions options;
      options.ignore_unknown_fields = false;
      auto status = google::protobuf::util::JsonStringToMessage(v.dump(), r.mutable_search_parameters(), options);
      if (!status.ok()) throw ValueError("Invalid search_parameters: " + std::string(status.message()));
    } else if (key == "store_messages") r.set_store_messages(bool_at(v, key));
    else if (key == "previous_response_id") r.set_previous_response_id(text_at(v, key));
    else if (key == "use_encrypted_content") r.set_use_encrypted_content(bool_at(v, key));
    else if (key == "max_turns") r.set_max_turns(int_at(v, key));
    else if (key == "include") {
      if (!v.is_array()) throw TypeError("include must be a sequence of str");
      for (const auto& option : v) r.add_include(include_of(option));
    } else if (key == "agent_count") {
      int n = int_at(v, key);
      // The field is an enum and not a count, so the two supported sizes are mapped one by one and
      // a 5, for example, is refused.
      if (n == 4) r.set_agent_count(xai_api::AGENT_COUNT_4);
      else if (n == 16) r.set_agent_count(xai_api::AGENT_COUNT_16);
      else throw ValueError("Invalid agent count: " + std::to_string(n) + ". Must be one of: 4, 16");
    }
  }
  return server_side;
}

// Moves the texts out of r, so r is spent afterwards. The caller gives the starting index, empty
// or 0, and the outputs may clear it.
ChatResponse response_of(xai_api::GetChatCompletionResponse& r, OutputIndex index) {
  ChatResponse out;
  out.id = std::move(*r.mutable_id());
  out.model = std::move(*r.mutable_model());
  // An unset time is left out; otherwise it would read as the start of 1970.
  if (r.has_created()) out.created = google::protobuf::util::TimeUtil::ToString(r.created());
  out.system_fingerprint = std::move(*r.mutable_system_fingerprint());
  out.usage = usage_of(r.usage());
  out.citations.assign(std::make_move_iterator(r.mutable_citations()->begin()),
                       std::make_move_iterator(r.mutable_citations()->end()));
  out.outputs.reserve(static_cast<std::size_t>(r.outputs_size()));
  for (auto& o : *r.mutable_outputs()) {
    // Output indexes of 0 and 0 keep the index at 0, while 0 and 1 clear it, because the reply is
    // then spread over several outputs. Once cleared it stays so, and an index that came in empty
    // is unaffected.
    if (o.index() > 0) index.reset();
    out.outputs.push_back(
        CompletionOutput{.finish_reason = o.finish_reason(), .index = o.index(), .message = message_from(*o.mutable_message())});
  }
  out.index = index;
  return out;
}

// Converts one chunk, moving its texts out of c. The chunk's own index is not set here, as it
// depends on the chunks before it; accumulate fills it in.
ChatChunk chunk_of(xai_api::GetChatCompletionChunk& c) {
  ChatChunk out;
  out.id = std::move(*c.mutable_id());
  out.model = std::move(*c.mutable_model());
  out.system_fingerprint = std::move(*c.mutable_system_fingerprint());
  out.usage = usage_of(c.usage());
  out.citations.assign(std::make_move_iterator(c.mutable_citations()->begin()),
                       std::make_move_iterator(c.mutable_citations()->end()));
  out.outputs.reserve(static_cast<std::size_t>(c.outputs_size()));
  for (auto& o : *c.mutable_outputs())
    out.outputs.push_back(ChoiceChunk{.delta = message_from(*o.mutable_delta()), .finish_reason = o.finish_reason(), .index = o.index()});
  return out;
}

void accumulate(ChatResponse& response, ChatChunk& chunk) {
  // Once an output of a higher index shows up, every assistant output counts.
  if (response.index)
    for (const auto& o : chunk.outputs)
      if (o.index > 0) response.index.reset();
  // The index is settled before the chunk is folded in, and the chunk gets the same one as the
  // reply. A reset lasts: if chunk 5 brings output 1, chunk 6 has an empty index even when it
  // holds output 0 alone.
  chunk.index = response.index;
  response.process_chunk(chunk);
}

// The request is shared and constant, so sampling the same chat again sends the same message
// without building it anew.
Task<ChatResponse> Chat::sample() const { return chat_sample(request_); }

// Puts the stream together from the inside out: the reactor reads protobuf chunks, the first
// conversion turns them into ChatChunk, and ChatStream folds them into the reply. A failed status
// becomes an exception through rpc_error.
transport::AsyncStreamPtr<ChatStreamItem> Chat::stream() const {
  auto& impl = *request_->impl;
  using Reactor = detail::ReadReactor<xai_api::GetCompletionsRequest, xai_api::GetChatCompletionChunk>;
  auto reactor = std::make_shared<Reactor>();
  // The start function passes gRPC a plain pointer into the request, so the reactor has to hold
  // the request itself. A caller may then drop the Chat while the stream is still being read.
  reactor->keep_alive = request_;
  // The context must be prepared before the call starts, as gRPC takes its settings from it at
  // that moment.
  impl.prepare(reactor->context);
  auto chunks = detail::grpc_server_stream<xai_api::GetCompletionsRequest, xai_api::GetChatCompletionChunk, ChatChunk>(
      reactor,
      [start = impl.stream_start<xai_api::GetCompletionsRequest>(impl.methods.get_completion_chunk),
       message = &request_->request](auto* context, auto*, auto* reactor) { start(context, message, reactor); },
      [](xai_api::GetChatCompletionChunk& chunk) { return chunk_of(chunk); },
      [self = request_->impl](const grpc::Status& status, grpc::ClientContext& context) {
        throw self->rpc_error(status, context);
      });
  // Uses the same starting index as sample(), so both ways of calling pick the same outputs.
  return std::make_unique<ChatStream>(std::move(chunks),
                                      request_->server_side_tools ? OutputIndex() : OutputIndex(0));
}

// The messages and keywords are converted here, so a bad argument throws from create and not from
// the later call. Afterwards the request is held as constant, which lets several calls read it at
// once.
Chat ChatService::create(std::string model, const Json& messages, const Kwargs& kwargs) {
  auto request = std::make_shared<Chat::Request>();
  request->impl = impl_;
  request->server_side_tools = build_chat_request(request->request, std::move(model), messages, kwargs);
  return Chat(std::move(request));
}

namespace {

// The enum's name is derived from the text: colons and points become underscores and letters are
// raised, so "16:9" gives IMG_ASPECT_RATIO_16_9 and "19.5:9" gives IMG_ASPECT_RATIO_19_5_9.
// Whether such a ratio exists is left to the generated parser.
xai_api::ImageAspectRatio aspect_ratio_of(const Json& value) {
  std::string name = text_at(value, "aspect_ratio");
  std::string enum_name = "IMG_ASPECT_RATIO_";
  for (char ch : name) enum_name += (ch == ':' || ch == '.') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The word "invalid" would parse to the enum's own IMG_ASPECT_RATIO_INVALID, so that value is
  // ruled out by a test of its own.
  xai_api::ImageAspectRatio out;
  if (name.empty() || !xai_api::ImageAspectRatio_Parse(enum_name, &out) || out == xai_api::IMG_ASPECT_RATIO_INVALID)
    throw ValueError("Invalid aspect ratio: " + name + ".");
  return out;
}

// The match is exact, capitals included, so "1K" is refused.
xai_api::ImageResolution resolution_of(const Json& value) {
  std::string name = text_at(value, "resolution");
  if (name == "1k") return xai_api::IMG_RESOLUTION_1K;
  if (name == "2k") return xai_api::IMG_RESOLUTION_2K;
  throw ValueError("Invalid resolution: " + name + ".");
}

std::shared_ptr<const xai_api::GenerateImageRequest> image_request(std::string prompt, std::string model,
                                                                   const Kwargs& kwargs) {
  kwargs.expect_only("sample", {"image_url", "image_urls", "user", "image_format", "aspect_ratio", "resolution"});
  auto r = std::make_shared<xai_api::GenerateImageRequest>();
  r->set_prompt(std::move(prompt));
  r->set_model(std::move(model));
  // The default is set before the keywords are read, so that image_format can replace it; a null
  // image_format leaves the address form in place.
  r->set_format(xai_api::IMG_FORMAT_URL);
  for (const auto& [key, v] : kwargs.values().items()) {
    if (v.is_null()) continue;
    // One image goes into the single image field, a list into the repeated one. The keywords do
    // not exclude each other here, and giving both fills both. The detail is fixed to automatic,
    // as no keyword sets it.
    if (key == "image_url") {
      r->mutable_image()->set_image_url(text_at(v, key));
      r->mutable_image()->set_detail(xai_api::DETAIL_AUTO);
    } else if (key == "image_urls") {
      if (!v.is_array()) throw TypeError("image_urls must be a sequence of str");
      for (const auto& url : v) {
        auto* image = r->add_images();
        image->set_image_url(text_at(url, key));
        image->set_detail(xai_api::DETAIL_AUTO);
      }
    } else if (key == "user") {
      r->set_user(text_at(v, key));
    } else if (key == "image_format") {
      // A value that is not a string is made into text, so the error can quote whatever was given.
      std::string format = v.is_string() ? v.get<std::string>() : pyfmt::str(v);
      if (format == "base64") r->set_format(xai_api::IMG_FORMAT_BASE64);
      else if (format == "url") r->set_format(xai_api::IMG_FORMAT_URL);
      else throw ValueError("Invalid image format " + format + ".");
    } else if (key == "aspect_ratio") {
      r->set_aspect_ratio(aspect_ratio_of(v));
    } else if (key == "resolution") {
      r->set_resolution(resolution_of(v));
    }
  }
  return r;
}

}  // namespace

Task<ImageResponse> ImageService::sample(std::string prompt, std::string model, const Kwargs& kwargs) {
  // Built before the task starts: the keywords are the caller's, read now.
  std::shared_ptr<const xai_api::GenerateImageRequest> request;
  // Errors in the keywords are carried into the returned task, so the caller meets them on
  // awaiting it, in the same place as errors of the call itself.
  try {
    request = image_request(std::move(prompt), std::move(model), kwargs);
  } catch (...) {
    return failed<ImageResponse>(std::current_exception());
  }
  return image_sample(impl_, std::move(request));
}

#else

// The build without gRPC has nothing to store, but the nested type declared in the header still
// gets a definition.
struct Chat::Request {};

namespace {
// The package check may throw an error of its own; the throw after it makes sure that control does
// not come back, as the attribute promises.
[[noreturn]] void missing() {
  zintra_core::utils::check_optional_packages("xai_sdk", zintra_core::utils::Extras("xai"));
  throw zintra_core::ImportError("xai_sdk");
}
}  // namespace

// None of these bodies has a co_await or co_return, so they are plain functions and the
// ImportError comes at the call itself, not when a task is awaited. No return value is needed
// because missing() does not return.
Chat ChatService::create(std::string, const Json&, const Kwargs&) { missing(); }
Task<ChatResponse> Chat::sample() const { missing(); }
transport::AsyncStreamPtr<ChatStreamItem> Chat::stream() const { missing(); }
Task<ImageResponse> ImageService::sample(std::string, std::string, const Kwargs&) { missing(); }

#endif

}  // namespace zintra_clients::xai
