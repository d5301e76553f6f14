#pragma once
// A scripted LangChain chat model for tests, loadable as "fake_pkg.chat_models.FakeChat", and a
// fake embeddings class ("fake_pkg.embeddings.FakeEmbeddings": loadable, but no chat model).
//
//   register_langchain_fakes();
//   auto model = FakeChatModel::create("fake-model");
//   model->script({FakeReply::text("Hi"), FakeReply::stream({chunk("Hel"), chunk("lo")})});
//   ... invoke ...
//   model->calls();   // the messages, keyword arguments and bound tools of every call
//
// Each call (ainvoke or astream, on the model or on a binding) takes the next reply. A reply given
// as a message streams as one chunk; a reply given as chunks answers ainvoke with their sum, so one
// script serves a standard and a streamed call alike. Header only: the support library does not
// link the library that defines the LangChain interfaces.
#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/langchain_core/embeddings.hpp"
#include "zintra_ridizirad/langchain_core/language_models.hpp"
#include "zintra_ridizirad/langchain_core/messages.hpp"
#include "zintra_ridizirad/utils/langchain.hpp"

namespace zintra_test_support::langchain {

namespace lc = zintra_ridizirad::langchain_core;
using zintra_core::Json;
using zintra_core::Kwargs;

// A chunk of text, with optional tool-call pieces.
inline lc::AIMessageChunk chunk(std::string text, std::vector<lc::ToolCallChunk> pieces = {}) {
  lc::AIMessageChunk out(std::move(text));
  out.tool_call_chunks = std::move(pieces);
  return out;
}

// One scripted answer.
struct FakeReply {
  lc::AIMessage message;
  // When set, the reply streams these (and ainvoke answers their sum).
  std::optional<std::vector<lc::AIMessageChunk>> chunks;
  // When set, ainvoke answers this as it is (a structured-output runnable's reply).
  std::optional<lc::StructuredOutputResult> structured;
  // Raised by the call (after `fail_after` chunks of a stream).
  std::exception_ptr error;
  std::size_t fail_after = 0;

  static FakeReply of(lc::AIMessage message) { return FakeReply{.message = std::move(message)}; }
  static FakeReply text(std::string text) { return of(lc::AIMessage(std::move(text))); }
  static FakeReply stream(std::vector<lc::AIMessageChunk> chunks) { return FakeReply{.chunks = std::move(chunks)}; }
  static FakeReply structured_result(lc::StructuredOutputResult result) {
    return FakeReply{.structured = std::move(result)};
  }
  template <class E>
  static FakeReply fail(E error, std::size_t after_chunks = 0) {
    return FakeReply{.error = std::make_exception_ptr(std::move(error)), .fail_after = after_chunks};
  }
};

// What one call received.
struct FakeCall {
  Json messages;  // message_to_json of each
  std::vector<lc::Message> typed_messages;
  std::vector<std::string> kwarg_keys;
  Json kwargs;
  bool streamed = false;
  // The tools and binding settings of the binding called; empty for the plain model.
  std::vector<lc::Tool> tools;
  Json bind_kwargs = Json::object();
};

// One message as chunks: its content and metadata, each tool call as a piece with its arguments
// dumped.
inline lc::AIMessageChunk as_chunk(const lc::AIMessage& message) {
  lc::AIMessageChunk out;
  static_cast<lc::BaseMessage&>(out) = message;
  std::int64_t index = 0;
  for (const auto& call : message.tool_calls)
    out.tool_call_chunks.push_back(lc::ToolCallChunk{call.name, call.args.dump(), call.id, index++});
  for (const auto& call : message.invalid_tool_calls)
    out.tool_call_chunks.push_back(lc::ToolCallChunk{call.name, call.args, call.id, index++});
  out.usage_metadata = message.usage_metadata;
  return out;
}

class FakeChunkStream final : public lc::ChunkStream {
 public:
  FakeChunkStream(std::vector<lc::AIMessageChunk> chunks, std::exception_ptr error, std::size_t fail_after)
      : chunks_(std::move(chunks)), error_(std::move(error)), fail_after_(fail_after) {}
  zintra_core::Task<std::optional<lc::AIMessageChunk>> next() override {
    if (error_ && next_ == fail_after_) std::rethrow_exception(error_);
    if (next_ == chunks_.size()) co_return std::nullopt;
    co_return std::move(chunks_[next_++]);
  }

 private:
  std::vector<lc::AIMessageChunk> chunks_;
  std::exception_ptr error_;
  std::size_t fail_after_;
  std::size_t next_ = 0;
};

// The script and the record, shared by the model and its bindings.
struct FakeChatState {
  std::mutex mutex;
  std::deque<FakeReply> replies;
  std::vector<FakeCall> calls;
  std::vector<std::vector<lc::Tool>> bindings;
  bool supports_tools = true;
  bool native_structured_output = false;

  FakeReply take(FakeCall call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    if (replies.empty()) {
      ADD_FAILURE() << "the fake chat model ran out of replies";
      throw std::logic_error("fake chat script exhausted");
    }
    FakeReply reply = std::move(replies.front());
    replies.pop_front();
    return reply;
  }
};

inline FakeCall record_call(const std::vector<lc::Message>& messages, const Kwargs& kwargs, bool streamed,
                            const std::vector<lc::Tool>& tools, const Json& bind_kwargs) {
  FakeCall call{.messages = Json::array(), .typed_messages = messages, .kwarg_keys = kwargs.keys(),
                .kwargs = kwargs.values(), .streamed = streamed, .tools = tools, .bind_kwargs = bind_kwargs};
  for (const auto& message : messages) call.messages.push_back(lc::message_to_json(message));
  return call;
}

inline zintra_core::Task<lc::RunnableOutput> fake_ainvoke(std::shared_ptr<FakeChatState> state, FakeCall call) {
  FakeReply reply = state->take(std::move(call));
  if (reply.error) std::rethrow_exception(reply.error);
  if (reply.structured) co_return std::move(*reply.structured);
  if (reply.chunks) {
    lc::AIMessageChunk sum;
    for (auto& piece : *reply.chunks) sum += std::move(piece);
    co_return std::move(sum).to_message();
  }
  co_return std::move(reply.message);
}

inline zintra_core::Task<std::unique_ptr<lc::ChunkStream>> fake_astream(std::shared_ptr<FakeChatState> state, FakeCall call) {
  FakeReply reply = state->take(std::move(call));
  std::vector<lc::AIMessageChunk> chunks = reply.chunks ? std::move(*reply.chunks)
                                                        : std::vector<lc::AIMessageChunk>{as_chunk(reply.message)};
  co_return std::make_unique<FakeChunkStream>(std::move(chunks), reply.error, reply.fail_after);
}

// The model with tools bound.
class FakeBinding final : public lc::ChatRunnable {
 public:
  FakeBinding(std::shared_ptr<FakeChatState> state, std::vector<lc::Tool> tools, Json bind_kwargs)
      : state_(std::move(state)), tools_(std::move(tools)), bind_kwargs_(std::move(bind_kwargs)) {}
  zintra_core::Task<lc::RunnableOutput> ainvoke(std::vector<lc::Message> messages, Kwargs kwargs) override {
    return fake_ainvoke(state_, record_call(messages, kwargs, false, tools_, bind_kwargs_));
  }
  zintra_core::Task<std::unique_ptr<lc::ChunkStream>> astream(std::vector<lc::Message> messages,
                                                              Kwargs kwargs) override {
    return fake_astream(state_, record_call(messages, kwargs, true, tools_, bind_kwargs_));
  }
  const std::vector<lc::Tool>& tools() const { return tools_; }

 private:
  std::shared_ptr<FakeChatState> state_;
  std::vector<lc::Tool> tools_;
  Json bind_kwargs_;
};

class FakeChatModel final : public lc::BaseChatModel {
 public:
  // `fields` is the model's settings as built (its dump): "model" and the keyword arguments.
  explicit FakeChatModel(Json fields) : fields_(std::move(fields)) {}
  static std::shared_ptr<FakeChatModel> create(std::string model = "fake-model", Json settings = Json::object()) {
    Json fields{{"model", std::move(model)}};
    for (auto& [key, value] : settings.items()) fields[key] = value;
    return std::make_shared<FakeChatModel>(std::move(fields));
  }

  Json model_dump() const override { return fields_; }
  std::string module_name() const override { return "fake_pkg.chat_models"; }
  std::string class_name() const override { return "FakeChat"; }

  void script(std::vector<FakeReply> replies) {
    std::lock_guard lock(state_->mutex);
    for (auto& reply : replies) state_->replies.push_back(std::move(reply));
  }
  std::vector<FakeCall> calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  std::size_t remaining_replies() const {
    std::lock_guard lock(state_->mutex);
    return state_->replies.size();
  }
  // The tools of every bind_tools call, in order.
  std::vector<std::vector<lc::Tool>> bindings() const {
    std::lock_guard lock(state_->mutex);
    return state_->bindings;
  }
  // A model without tool support refuses bind_tools as LangChain's base class does.
  void set_supports_tools(bool supported) { state_->supports_tools = supported; }
  // A model with structured output of its own: with_structured_output gives a binding that answers
  // the scripted replies as they are (FakeReply::structured_result), instead of the base class's
  // forced tool.
  void set_native_structured_output(bool native) { state_->native_structured_output = native; }

  zintra_core::Task<lc::RunnableOutput> ainvoke(std::vector<lc::Message> messages, Kwargs kwargs) override {
    return fake_ainvoke(state_, record_call(messages, kwargs, false, {}, Json::object()));
  }
  zintra_core::Task<std::unique_ptr<lc::ChunkStream>> astream(std::vector<lc::Message> messages,
                                                              Kwargs kwargs) override {
    return fake_astream(state_, record_call(messages, kwargs, true, {}, Json::object()));
  }
  std::shared_ptr<lc::ChatRunnable> bind_tools(std::vector<lc::Tool> tools, const Kwargs& kwargs = {}) override {
    if (!state_->supports_tools) return lc::BaseChatModel::bind_tools(std::move(tools), kwargs);
    {
      std::lock_guard lock(state_->mutex);
      state_->bindings.push_back(tools);
    }
    return std::make_shared<FakeBinding>(state_, std::move(tools), kwargs.values());
  }
  std::shared_ptr<lc::ChatRunnable> with_structured_output(zintra_ridizirad::schema::ResponseSchema schema,
                                                           bool include_raw = false) override {
    if (!state_->native_structured_output) return lc::BaseChatModel::with_structured_output(std::move(schema), include_raw);
    return std::make_shared<FakeBinding>(state_, std::vector<lc::Tool>{lc::schema_tool(schema)},
                                         Json{{"include_raw", include_raw}});
  }

 private:
  Json fields_;
  std::shared_ptr<FakeChatState> state_ = std::make_shared<FakeChatState>();
};

// Embeddings of a fixed size: each text's vector is its length, repeated.
class FakeEmbeddings final : public lc::Embeddings {
 public:
  explicit FakeEmbeddings(Json fields) : fields_(std::move(fields)) {}
  Json model_dump() const override { return fields_; }
  std::string module_name() const override { return "fake_pkg.embeddings"; }
  std::string class_name() const override { return "FakeEmbeddings"; }
  std::vector<std::vector<double>> embed_documents(const std::vector<std::string>& texts) override {
    std::vector<std::vector<double>> out;
    for (const auto& text : texts) out.push_back(embed_query(text));
    return out;
  }
  std::vector<double> embed_query(const std::string& text) override {
    if (text == "fail") throw zintra_core::ValueError("cannot embed 'fail'");
    return std::vector<double>(3, static_cast<double>(text.size()));
  }

 private:
  Json fields_;
};

// The chat model the registered factory built last (null before the first).
inline std::shared_ptr<FakeChatModel>& last_built_fake_chat() {
  static std::shared_ptr<FakeChatModel> model;
  return model;
}

// Registers both fake classes (again: harmless).
inline void register_langchain_fakes() {
  zintra_ridizirad::utils::register_langchain_class("fake_pkg.chat_models", "FakeChat", [](const Kwargs& kwargs) {
    auto model = std::make_shared<FakeChatModel>(kwargs.values());
    last_built_fake_chat() = model;
    return model;
  });
  zintra_ridizirad::utils::register_langchain_class("fake_pkg.embeddings", "FakeEmbeddings", [](const Kwargs& kwargs) {
    return std::make_shared<FakeEmbeddings>(kwargs.values());
  });
}

}  // namespace zintra_test_support::langchain
