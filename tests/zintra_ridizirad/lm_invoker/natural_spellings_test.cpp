// The spellings a newcomer writes first work, and mean what the spelled-out forms mean: braced
// lists of messages or contents and one message as invoke's input, a braced list of pairs as a
// call's hyperparameters, a native tool's type name as a literal among the tools.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lm_invoker_test_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/schema/attachment.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

using schema::Message;
using schema::MessageContent;
using testing::ScriptedLMInvoker;
using testing::ScriptStep;
using zintra_core::Json;
using zintra_core::Kwargs;
using zintra_core::Task;
using zintra_core::concurrency::syncify;

// Each spelling compiles: without the overloads, a braced list cannot become the input's variant
// and a literal is both a text and a JSON value.
static_assert(requires(BaseLMInvoker& invoker, Message message, std::shared_ptr<schema::Attachment> image) {
  invoker.invoke({Message::system("Be brief."), Message::user("Hi")});
  invoker.invoke({"Describe this image:", image});
  invoker.invoke(message);
  invoker.invoke("Hi", {.hyperparameters = {{"temperature", 0.2}}});
  invoker.count_input_tokens({Message::system("Be brief."), Message::user("Hi")});
  invoker.count_input_tokens({"Describe this image:", image});
  invoker.count_input_tokens(message);
});
static_assert(requires(LMInvokerOptions options, zintra_core::Tool weather) {
  options.tools = {weather, "web_search"};
});

// What the provider received for one call.
testing::AttemptRecord spelled_attempt(const std::function<Task<schema::LMOutput>(BaseLMInvoker&)>& call) {
  auto invoker = ScriptedLMInvoker::create({.script = {ScriptStep::text("ok")}});
  syncify(call(*invoker));
  const auto attempts = invoker->attempts();
  EXPECT_EQ(attempts.size(), 1u);
  return attempts.empty() ? testing::AttemptRecord{} : attempts[0];
}

TEST(NaturalSpellings, TheShortInputsReachTheProviderAsTheirLongForms) {
  auto image = std::make_shared<schema::Attachment>(
      schema::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), std::string("pixel.png")));
  struct Case {
    const char* name;
    std::function<Task<schema::LMOutput>(BaseLMInvoker&)> short_form;
    std::function<Task<schema::LMOutput>(BaseLMInvoker&)> long_form;
  };
  const std::vector<Case> cases = {
      {"a braced list of messages",
       [](BaseLMInvoker& i) { return i.invoke({Message::system("Be brief."), Message::user("Hi")}); },
       [](BaseLMInvoker& i) {
         return i.invoke(schema::LMInput(std::vector<Message>{Message::system("Be brief."), Message::user("Hi")}));
       }},
      {"a braced list of one message's contents",
       [image](BaseLMInvoker& i) { return i.invoke({"Describe this image:", image}); },
       [image](BaseLMInvoker& i) {
         return i.invoke(schema::LMInput(std::vector<MessageContent>{"Describe this image:", image}));
       }},
      {"one message", [](BaseLMInvoker& i) { return i.invoke(Message::user("Hi")); },
       [](BaseLMInvoker& i) { return i.invoke(schema::LMInput(std::vector<Message>{Message::user("Hi")})); }},
      {"a braced list of hyperparameters",
       [](BaseLMInvoker& i) { return i.invoke("Hi", {.hyperparameters = {{"temperature", 0.2}, {"seed", 7}}}); },
       [](BaseLMInvoker& i) {
         return i.invoke("Hi", {.hyperparameters = Kwargs{{"temperature", 0.2}, {"seed", 7}}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto short_form = spelled_attempt(c.short_form);
    const auto long_form = spelled_attempt(c.long_form);
    EXPECT_EQ(short_form.formatted_messages, long_form.formatted_messages);
    EXPECT_EQ(short_form.config_values, long_form.config_values);
  }
}

TEST(NaturalSpellings, HyperparametersStayUnsetUnlessGiven) {
  // Unset: the invoker's defaults; an empty braced list is unset too, an empty Kwargs is not.
  EXPECT_FALSE(InvokeOptions{}.hyperparameters.has_value());
  EXPECT_FALSE(InvokeOptions{.hyperparameters = {}}.hyperparameters.has_value());
  EXPECT_TRUE(InvokeOptions{.hyperparameters = Kwargs{}}.hyperparameters.has_value());
  std::optional<Kwargs> given = Kwargs{{"top_p", 0.5}};
  InvokeOptions from_optional{.hyperparameters = given};
  ASSERT_TRUE(from_optional.hyperparameters.has_value());
  EXPECT_EQ(from_optional.hyperparameters->values(), Json({{"top_p", 0.5}}));
}

TEST(NaturalSpellings, ALiteralAmongTheToolsIsANativeToolsTypeName) {
  const std::vector<schema::LMTool> tools = {"web_search", Json{{"type", "code_interpreter"}}};
  ASSERT_NE(std::get_if<std::string>(&tools[0]), nullptr);
  EXPECT_EQ(std::get<std::string>(tools[0]), "web_search");
  EXPECT_NE(std::get_if<Json>(&tools[1]), nullptr);
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
