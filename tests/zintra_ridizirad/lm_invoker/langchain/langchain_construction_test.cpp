// LangChainLMInvoker: construction, the bindings of tools and schemas, and message formatting,
// through the scripted FakeChatModel.
#include <gtest/gtest.h>

#include "../lm_invoker_test_kit.hpp"
#include "support/langchain_fake.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/build_lm_invoker.hpp"
#include "zintra_ridizirad/lm_invoker/langchain_lm_invoker.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::concurrency::syncify;
namespace fake = zintra_test_support::langchain;
namespace lc = langchain_core;

// The model ids checked below read "langchain/fake_pkg.FakeChat:...": they keep the package and
// the class name of this path and leave out the module between them, "chat_models".
constexpr const char* kFakePath = "fake_pkg.chat_models.FakeChat";

// A new tool is built at each call, so a test can compare a bound schema with that of a second
// weather_tool(), by value.
zintra_core::Tool weather_tool() {
  return zintra_core::Tool::from_sync("get_weather", "Weather by city.",
                                      Json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}},
                                      [](const Json&) { return Json("sunny"); });
}

// The title matters: the schema is bound to the model as a tool of that name, which
// BindingsFollowTheSetters looks up as "Answer".
const Json kAnswerSchema = {{"title", "Answer"},
                            {"type", "object"},
                            {"properties", {{"answer", {{"type", "integer"}}}}},
                            {"required", {"answer"}}};

TEST(LangChainConstruction, ModelOrClassPath) {
  fake::register_langchain_fakes();
  // This pointer is shared by the tests of the process. Without the reset, a model built by an
  // earlier test would fail the null check below.
  fake::last_built_fake_chat() = nullptr;

  // A model given beside a class path is used; nothing is loaded.
  auto given = fake::FakeChatModel::create("given-model");
  // The name "other" loses as well: the id and the model name are read from the given model.
  auto invoker = LangChainLMInvoker::create({.model = given, .model_class_path = kFakePath, .model_name = "other"});
  EXPECT_EQ(invoker->plain_model(), given);
  EXPECT_EQ(invoker->model(), given);
  EXPECT_EQ(fake::last_built_fake_chat(), nullptr);
  EXPECT_EQ(invoker->model_id(), "langchain/fake_pkg.FakeChat:given-model");
  EXPECT_EQ(invoker->model_name(), "given-model");

  const char* first_text =
      "Either `model` or `model_class_path` with `model_name` must be provided. Provide one of them and retry.";
  // The four incomplete forms: nothing at all, a path without a name, and an empty string for
  // either one. An empty string counts as missing, so the four share one message.
  const LangChainLMInvoker::Options refused[] = {
      {},
      {.model_class_path = kFakePath},
      {.model_class_path = kFakePath, .model_name = ""},
      {.model_class_path = "", .model_name = "m"},
  };
  for (const auto& options : refused) {
    try {
      LangChainLMInvoker::create(options);
      // ADD_FAILURE lets the loop go on to the remaining options, where FAIL would leave the test.
      ADD_FAILURE() << "constructed without a model";
    } catch (const exceptions::RidiziradValueError& e) {
      EXPECT_EQ(e.message(), first_text);
    }
  }
}

TEST(LangChainConstruction, ClassPathModelGetsTheInvokersTimeoutOnACopy) {
  fake::register_langchain_fakes();
  const Kwargs callers{{"temperature", 0.2}, {"timeout", 5}};
  auto invoker = LangChainLMInvoker::create(
      {.model_class_path = kFakePath, .model_name = "fake-1", .model_kwargs = callers});
  auto built = fake::last_built_fake_chat();
  ASSERT_TRUE(built);
  EXPECT_EQ(invoker->plain_model(), built);
  // Comparing the dumped text is stricter than comparing values: 30 and 30.0 are equal as JSON
  // numbers but are written differently. The caller's timeout of 5 gives way to the invoker's
  // 30.0, and max_retries 0 is added.
  EXPECT_EQ(built->model_dump().dump(),
            (Json{{"model", "fake-1"}, {"temperature", 0.2}, {"timeout", 30.0}, {"max_retries", 0}}).dump());
  // The caller's mapping keeps its own timeout.
  EXPECT_EQ(callers.values(), (Json{{"temperature", 0.2}, {"timeout", 5}}));
  EXPECT_EQ(invoker->model_id(), "langchain/fake_pkg.FakeChat:fake-1");

  // A given model is not touched: its timeout acts through the invoker's retry only.
  zintra_core::RetryConfig retry;
  retry.timeout = 10.0;
  auto given = fake::FakeChatModel::create("given");
  auto with_retry = LangChainLMInvoker::create({.model = given, .common = {.retry_config = retry}});
  EXPECT_EQ(given->model_dump(), (Json{{"model", "given"}}));
  EXPECT_EQ(with_retry->retry_config().timeout, 10.0);
  // The invoker still works out the keywords a loaded class would get, 10.0 from the retry
  // configuration and no retries of the model's own, although the given model's dump above shows
  // that they were not applied.
  EXPECT_EQ(with_retry->model_kwargs().values(), (Json{{"timeout", 10.0}, {"max_retries", 0}}));

  // The model name fills the class's "model" keyword: a second one is the loader's TypeError.
  try {
    LangChainLMInvoker::create(
        {.model_class_path = kFakePath, .model_name = "fake-1", .model_kwargs = Kwargs{{"model", "x"}}});
    FAIL();
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(e.message(), "FakeChat() got multiple values for keyword argument 'model'");
  }
  // "nodot" has no dot to part a module from a class, so it is refused as a bad value and not as a
  // TypeError like the clash above.
  EXPECT_THROW(LangChainLMInvoker::create({.model_class_path = "nodot", .model_name = "m"}),
               exceptions::RidiziradValueError);
}

TEST(LangChainConstruction, KeywordFormAndBuilder) {
  fake::register_langchain_fakes();
  // One string carries three parts: the provider before the slash, the class path, and the model
  // name after the colon. The id checked below is not this string again, as it drops the module.
  auto built = build_lm_invoker("langchain/fake_pkg.chat_models.FakeChat:fake-2", nullptr,
                                Kwargs{{"model_kwargs", {{"temperature", 0}}}});
  // The builder returns the general invoker type, so the cast is what proves that the provider
  // part chose this class.
  auto* invoker = dynamic_cast<LangChainLMInvoker*>(built.get());
  ASSERT_NE(invoker, nullptr);
  EXPECT_EQ(invoker->plain_model()->model_dump()["temperature"], 0);
  EXPECT_EQ(invoker->model_id(), "langchain/fake_pkg.FakeChat:fake-2");

  Kwargs with_model;
  // A live model has no JSON form, so it enters the keywords as a handle, converted first to a
  // pointer to the base chat model.
  with_model.set_handle("model", std::shared_ptr<lc::BaseChatModel>(fake::FakeChatModel::create()));
  EXPECT_NE(LangChainLMInvoker::from_kwargs(with_model), nullptr);
  // The copy differs from the accepted keywords by one key, so the error can come from "thinking"
  // alone. The common options do read that key; this class refuses it.
  Kwargs thinking = with_model;
  thinking.set("thinking", true);
  try {
    LangChainLMInvoker::from_kwargs(thinking);
    FAIL();
  } catch (const zintra_core::TypeError& e) {
    EXPECT_EQ(e.message(), "LangChainLMInvoker.__init__() got an unexpected keyword argument 'thinking'");
  }
}

TEST(LangChainConfiguration, BindingsFollowTheSetters) {
  auto chat = fake::FakeChatModel::create();
  auto invoker = LangChainLMInvoker::create({.model = chat});
  EXPECT_EQ(invoker->model(), invoker->plain_model());

  invoker->set_tools({weather_tool()});
  // The cast succeeds only if model() now hands out the fake's binding instead of the plain model.
  auto bound = std::dynamic_pointer_cast<fake::FakeBinding>(invoker->model());
  ASSERT_TRUE(bound);
  ASSERT_EQ(bound->tools().size(), 1u);
  EXPECT_EQ(bound->tools()[0].name, "get_weather");
  EXPECT_EQ(bound->tools()[0].description, "Weather by city.");
  EXPECT_EQ(bound->tools()[0].args_schema, weather_tool().input_schema());

  invoker->clear_tools();
  // Without tools the invoker goes back to the plain model itself, not to a binding of an empty
  // tool list.
  EXPECT_EQ(invoker->model(), invoker->plain_model());

  invoker->set_response_schema(kAnswerSchema);
  // Kept so that the refused setter below can be checked against this very object, not just
  // against an equal one.
  const auto structured = invoker->model();
  EXPECT_NE(structured, invoker->plain_model());
  // The fake records the tool list of each binding, the latest at the back. The first entry of
  // that list is the schema in tool form.
  EXPECT_EQ(chat->bindings().back()[0].name, "Answer");
  // The schema reaches the model through the binding, so nothing is left to add to the settings of
  // a call.
  EXPECT_TRUE(invoker->builtin_config().empty());

  // Tools beside a schema are refused; the previous binding, tools and schema stay.
  try {
    invoker->set_tools({weather_tool()});
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(),
              "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or "
              "`tools` and retry.");
  }
  EXPECT_EQ(invoker->model(), structured);
  EXPECT_TRUE(invoker->tools().empty());
  EXPECT_TRUE(invoker->response_schema().has_value());

  invoker->clear_response_schema();
  EXPECT_EQ(invoker->model(), invoker->plain_model());

  // Both at construction: refused. An empty schema mapping is no schema.
  EXPECT_THROW(LangChainLMInvoker::create(
                   {.model = chat, .common = {.tools = {weather_tool()}, .response_schema = kAnswerSchema}}),
               exceptions::RidiziradValueError);
  auto empty_schema = LangChainLMInvoker::create(
      {.model = chat, .common = {.tools = {weather_tool()}, .response_schema = Json::object()}});
  // The binding shows that the tools were bound, so the empty mapping did not count as a schema
  // that clashes with them.
  EXPECT_TRUE(std::dynamic_pointer_cast<fake::FakeBinding>(empty_schema->model()));
}

// The bytes must arrive base64-encoded in a data URL: "PNG" gives "UE5H", "DAT" gives "REFU" and
// the last "A" gives "QQ==", which joins to the "UE5HREFUQQ==" expected below.
std::shared_ptr<schema::Attachment> png() {
  auto image = std::make_shared<schema::Attachment>();
  image->data = "PNGDATA";
  image->filename = "a.png";
  image->mime_type = "image/png";
  image->extension = "png";
  return image;
}

Json text_part(const char* text) { return Json{{"type", "text"}, {"text", text}}; }

// The dict form of a message, as the fake records it, with only the fields a shape sets.
Json lc_message(const char* type, Json content, Json extra = Json::object()) {
  Json message{{"type", type}, {"content", std::move(content)}};
  // Extra fields are written last, so one named "type" or "content" would replace the value set
  // above.
  for (auto& [key, value] : extra.items()) message[key] = value;
  return message;
}

// Six messages become eight, because a tool result is sent as a message of its own: the user
// message with two results gives two, and the one mixing text with a result gives a tool and a
// human message.
TEST(LangChainFormatting, EachMessageShape) {
  using schema::Message;
  auto chat = fake::FakeChatModel::create();
  chat->script({fake::FakeReply::text("ok")});
  auto invoker = LangChainLMInvoker::create({.model = chat, .common = {.tools = {weather_tool()}}});
  const schema::ToolCall call{.id = "call_1", .name = "get_weather", .args = {{"city", "Oslo"}}};
  const std::vector<Message> conversation = {
      Message::system("S"),
      Message::user({std::string("Look:"), png()}),
      Message::assistant({std::string("Checking."), call}),
      Message::user({schema::ToolResult{.id = "call_1", .output = "A"}, schema::ToolResult{.id = "call_2", .output = "B"}}),
      Message::assistant(std::vector<schema::MessageContent>{call}),
      Message::user({std::string("And now?"), schema::ToolResult{.id = "call_1", .output = "C"}}),
  };
  auto invoke = invoker->invoke(conversation);
  syncify(std::move(invoke));

  const Json tool_call_entry = {{"name", "get_weather"}, {"args", {{"city", "Oslo"}}}, {"id", "call_1"}, {"type", "tool_call"}};
  // An assistant message holding just a tool call keeps an empty content list, and the call moves
  // to "tool_calls".
  const Json expected[] = {
      lc_message("system", Json::array({text_part("S")})),
      lc_message("human", Json::array({text_part("Look:"),
                                       Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,UE5HREFUQQ=="}}}}})),
      lc_message("ai", Json::array({text_part("Checking.")}), {{"tool_calls", Json::array({tool_call_entry})}}),
      lc_message("tool", "A", {{"tool_call_id", "call_1"}}),
      lc_message("tool", "B", {{"tool_call_id", "call_2"}}),
      lc_message("ai", Json::array(), {{"tool_calls", Json::array({tool_call_entry})}}),
      // A tool result beside text: the tool message first, then the rest of the user's message.
      lc_message("tool", "C", {{"tool_call_id", "call_1"}}),
      lc_message("human", Json::array({text_part("And now?")})),
  };
  const auto calls = chat->calls();
  ASSERT_EQ(calls.size(), 1u);
  const Json& sent = calls[0].messages;
  ASSERT_EQ(sent.size(), std::size(expected));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    // The comparison covers the keys listed in the expected message; further fields in the fake's
    // record go unnoticed.
    for (const auto& [key, value] : expected[i].items()) EXPECT_EQ(sent[i][key], value) << key;
  }
  // The typed messages are the classes of the map.
  EXPECT_TRUE(std::holds_alternative<lc::SystemMessage>(calls[0].typed_messages[0]));
  // Indexes count the messages sent, not those given: system 0, human 1, ai 2, so the first tool
  // result is at 3.
  EXPECT_TRUE(std::holds_alternative<lc::ToolMessage>(calls[0].typed_messages[3]));

  // Reasoning in an assistant message is the framework's refusal.
  auto thinking = invoker->invoke(std::vector<Message>{
      Message::user("q"), Message::assistant({schema::Thinking{.thinking = "hmm"}, std::string("a")}), Message::user("q2")});
  try {
    // The refusal must come out while the task runs: the invoke() call that made the task stands
    // outside the try block.
    syncify(std::move(thinking));
    FAIL();
  } catch (const exceptions::RidiziradValueError& e) {
    EXPECT_EQ(e.message(), "Thinking content is not supported here. Use a supported content type and retry.");
  }
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
