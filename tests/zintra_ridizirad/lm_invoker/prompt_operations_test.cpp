// The prompt namespace: one stored prompt builder per invoker, its refusals, and invocation
// through it.
#include <gtest/gtest.h>

#include "lm_invoker_test_kit.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/lm_invoker/operations/prompt_operations/prompt_operations.hpp"

namespace zintra_ridizirad::lm_invoker {
namespace {

namespace zc = zintra_core::concurrency;
using exceptions::RidiziradValueError;
using operations::MethodSet;
using operations::prompt_operations::PromptOperations;
using prompt_builder::PromptBuilder;
using schema::Message;
using testing::ScriptedLMInvoker;
using testing::ScriptStep;
using zintra_core::Json;
using zintra_core::Kwargs;

// The exact refusal expected from invoke while no builder is stored. It is compared twice, before
// the first build and again after clear, so both states have to give the same text.
constexpr const char* kNotSet =
    "Prompt builder is not set. Call lm_invoker.prompt.build(...) before lm_invoker.prompt.invoke(...).";

// Runs call and returns the text of the E it throws, so one comparison checks both the type and
// the message. E cannot be deduced and is named at the call. An exception of an unrelated type is
// not caught here and ends the test. When nothing is thrown, a failure is recorded and the empty
// string returned, which cannot match the non-empty texts expected below.
template <class E, class F>
std::string prompt_error_message(F&& call) {
  try {
    call();
  } catch (const E& error) {
    return error.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

TEST(PromptOperations, TheNamespaceIsOnePerInvokerAndDeclaresItsOperations) {
  auto invoker = ScriptedLMInvoker::create({});
  PromptOperations& first = invoker->prompt();
  // Compares addresses, because the stored builder lives in the namespace object: a new object per
  // access would lose it.
  EXPECT_EQ(&first, &invoker->prompt());
  EXPECT_EQ(first.supported_methods(), (MethodSet{"build", "clear", "invoke"}));
  EXPECT_EQ(first.class_name(), "PromptOperations");
  EXPECT_EQ(first.prompt_builder(), nullptr);
  // A builder stored through one access is the one every other access sees.
  first.build({.user_template = "{query}"});
  EXPECT_NE(invoker->prompt().prompt_builder(), nullptr);
}

TEST(PromptOperations, BuildRefusesBothOrNeitherAndKeepsTheStoredBuilderOnFailure) {
  auto invoker = ScriptedLMInvoker::create({});
  PromptOperations& prompt = invoker->prompt();
  auto builder = std::make_shared<PromptBuilder>("", "{query}");
  struct Case {
    std::shared_ptr<PromptBuilder> builder;
    PromptOperations::BuildOptions options;
    std::string expected;
  };
  const std::string both = "Provide either prompt_builder or prompt templates, not both.";
  const std::string neither = "Prompt builder input is required. Provide prompt_builder or at least one template.";
  // A missing builder is a null pointer, and an absent option is an unset field. The first row
  // therefore gives neither input, while the other rows give the builder together with one option.
  const std::vector<Case> cases = {
      {nullptr, {}, neither},
      {builder, {.system_template = "s"}, both},
      {builder, {.user_template = "u"}, both},
      {builder, {.prompt_builder_kwargs = Kwargs{}}, both},  // an empty mapping counts as given
  };
  // Stored before the loop so that every refused build has something to lose. The check after each
  // case compares pointers, so a refusal that cleared the builder or put an equal one in its place
  // would show.
  prompt.build(builder);
  for (const auto& c : cases) {
    EXPECT_EQ(prompt_error_message<RidiziradValueError>([&] { prompt.build(c.builder, c.options); }), c.expected);
    EXPECT_EQ(prompt.prompt_builder(), builder);
  }
  // Only an empty mapping passes the namespace's checks and fails in the builder (both templates
  // are empty); a template among the keywords is a repeated keyword.
  EXPECT_EQ(prompt_error_message<RidiziradValueError>([&] { prompt.build({.prompt_builder_kwargs = Kwargs{}}); }),
            "At least one of `system_template` or `user_template` must be provided. Provide at least one template "
            "and retry.");
  // Here the template arrives twice, as an option and inside the keywords. The refusal is a
  // TypeError instead of the value error above, so the helper is given another type.
  EXPECT_EQ(prompt_error_message<zintra_core::TypeError>([&] {
              prompt.build({.user_template = "{q}", .prompt_builder_kwargs = Kwargs{{"user_template", "{x}"}}});
            }),
            "PromptBuilder() got multiple values for keyword argument 'user_template'");
  // Covers the two failures just above, which arise past the namespace's own checks: the new
  // builder has to be complete before it replaces the stored one.
  EXPECT_EQ(prompt.prompt_builder(), builder);
}

TEST(PromptOperations, BuildMakesABuilderFromTemplatesAndKeywords) {
  auto invoker = ScriptedLMInvoker::create({});
  BaseLMInvoker& returned = invoker->prompt().build(
      {.system_template = "You are {role}.",
       .user_template = "{query}",
       .prompt_builder_kwargs = Kwargs{{"key_defaults", {{"role", "a tutor"}}},
                                       {"history_formatter", {{"prefix_user_message", "U: "}}}}});
  // build returns the invoker itself, not the namespace or the builder, so a call on the invoker
  // can follow it directly.
  EXPECT_EQ(&returned, invoker.get());
  const auto stored = invoker->prompt().prompt_builder();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->system_template, "You are {role}.");
  // The key set joins the variables of both templates: role from the system template and query
  // from the user template. Having a default in key_defaults does not take role out of the set.
  EXPECT_EQ(stored->prompt_key_set, (std::set<std::string>{"query", "role"}));
  EXPECT_EQ(stored->history_formatter.prefix_user_message, "U: ");
  // A keyword the builder does not know is refused by name instead of being dropped in silence.
  EXPECT_EQ(prompt_error_message<zintra_core::TypeError>(
                [&] { invoker->prompt().build({.user_template = "{q}", .prompt_builder_kwargs = Kwargs{{"colour", 1}}}); }),
            "PromptBuilder.__init__() got an unexpected keyword argument 'colour'");
}

TEST(PromptOperations, InvokeFormatsTheStoredBuilderAndCallsTheModel) {
  // Two scripted answers for five invocations: the ones before build, without a needed variable
  // and after clear must fail without taking an answer.
  auto invoker = ScriptedLMInvoker::create(
      {.script = {ScriptStep::text("Hi there"), ScriptStep::text("Again")}});
  PromptOperations& prompt = invoker->prompt();
  // syncify drives the task to its end, so the refusal is seen whether it comes with the call or
  // with the await.
  EXPECT_EQ(prompt_error_message<RidiziradValueError>([&] { zc::syncify(prompt.invoke({{"query", "Hello"}})); }), kNotSet);

  BaseLMInvoker& returned = prompt.build({.user_template = "{query}"});
  EXPECT_EQ(&returned, invoker.get());
  auto output = zc::syncify(prompt.invoke({{"query", "Hello"}}));
  EXPECT_EQ(output.text(), "Hi there");
  // A count of one also shows that the refused invoke above never reached the model. ASSERT stops
  // the test here, because the next check indexes the first attempt.
  ASSERT_EQ(invoker->attempts().size(), 1u);
  EXPECT_EQ(invoker->attempts()[0].formatted_messages, Json::array({Message::user(std::string("Hello")).to_json()}));

  // History and extra contents go to the builder; the options reach the invocation.
  prompt.build({.system_template = "Be {tone}.", .user_template = "{query}"});
  const std::vector<Message> history = {Message::user(std::string("Earlier")), Message::assistant(std::string("Reply"))};
  // The arguments are the history, the extra contents, the invocation options and last the
  // template variables. Both variables are needed now, since the new templates use tone and query.
  output = zc::syncify(prompt.invoke(history, std::vector<schema::MessageContent>{"PS"},
                                     {.hyperparameters = Kwargs{{"temperature", 0}}, .max_calls = 3},
                                     {{"tone", "brief"}, {"query", "Next"}}));
  EXPECT_EQ(output.text(), "Again");
  // at() throws if no second attempt was recorded, where an index would read past the end.
  const auto second = invoker->attempts().at(1);
  // The order is the system message, the history as given, then one user message. That last
  // message holds the formatted template first and the extra content after it: "Next", then "PS".
  EXPECT_EQ(second.formatted_messages,
            Json::array({Message::system(std::string("Be brief.")).to_json(), Message::user(std::string("Earlier")).to_json(),
                         Message::assistant(std::string("Reply")).to_json(), Message::user(std::vector<schema::MessageContent>{"Next", "PS"}).to_json()}));
  // Just the hyperparameters show up among the model's config values; max_calls steers the
  // invocation and must not leak into them.
  EXPECT_EQ(second.config_values, (Json{{"temperature", 0}}));

  // A missing template variable fails in the builder, before the model is called.
  EXPECT_THROW(zc::syncify(prompt.invoke({{"query", "only"}})), RidiziradValueError);
  // Still two: the stored builder also needs tone, so passing query alone failed before an attempt
  // was recorded.
  EXPECT_EQ(invoker->attempts().size(), 2u);

  // clear returns the invoker as build does, and puts the namespace back in its first state: a
  // null builder and the same refusal from invoke.
  BaseLMInvoker& cleared = prompt.clear();
  EXPECT_EQ(&cleared, invoker.get());
  EXPECT_EQ(prompt.prompt_builder(), nullptr);
  EXPECT_EQ(prompt_error_message<RidiziradValueError>([&] { zc::syncify(prompt.invoke({{"query", "Hello"}})); }), kNotSet);
}

TEST(PromptOperations, InvokePassesTheCallLimitToTheToolLoop) {
  // The model asks for a tool it does not have: with max_calls 3 the loop runs the tool (and
  // fails on the unknown tool); with the default of 1 the tool call is returned as it is.
  schema::LMOutput asks;
  asks.add_tool_call(schema::ToolCall{.id = "c1", .name = "missing"});
  // The same answer is scripted twice, one for each invoke below, so the differing outcomes come
  // from the call limit and not from what the model says.
  auto invoker = ScriptedLMInvoker::create({.script = {ScriptStep::answer(asks), ScriptStep::answer(asks)}});
  invoker->prompt().build({.user_template = "{query}"});
  EXPECT_EQ(zc::syncify(invoker->prompt().invoke({{"query", "q"}})).tool_calls().size(), 1u);
  EXPECT_THROW(zc::syncify(invoker->prompt().invoke({{"query", "q"}}, {.max_calls = 3})), RidiziradValueError);
}

}  // namespace
}  // namespace zintra_ridizirad::lm_invoker
