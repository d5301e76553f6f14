// GenericLMComponent: its documented uses end to end against the loopback fake OpenAI server,
// run() reaching invoke, the refusals, and the package's top-level names.
#include <gtest/gtest.h>

#include <type_traits>

#include "component_test_support.hpp"
#include "support/fake_server.hpp"
#include "support/openai_fake.hpp"
#include "support/scoped_env.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/zintra_ridizirad.hpp"

namespace zintra_ridizirad::component::testing {
namespace {

using exceptions::RidiziradValueError;
using request_processor::testing::processor_tool;
using request_processor::testing::tool_call_step;
using zintra_core::concurrency::syncify;
using zintra_test_support::FakeServer;
namespace generic_fake = zintra_test_support::openai_fake;

// Checked at compile time: the top-level names must be the very same types, not wrappers or
// subclasses.
static_assert(std::is_same_v<zintra_ridizirad::GenericLMComponent, GenericLMComponent>);
static_assert(std::is_same_v<zintra_ridizirad::LMComponent, LMComponent>);

class GenericLMComponentOpenAI : public ::testing::Test {
 protected:
  // The routes are in place before a test body runs, because server_ is already constructed when
  // this body executes.
  GenericLMComponentOpenAI() { generic_fake::add_routes(server_); }
  // The server's base URL sits between the provider and the model name, which sends the real
  // OpenAI invoker to the loopback server instead of the public service.
  std::string model_id() const { return "openai/" + server_.base_url() + "/v1:gpt-4.1-mini"; }
  // The "input" of the last Responses request.
  Json last_input() const {
    // Each match overwrites the one before, so the latest request wins. The result is null when no
    // such request was made.
    Json input;
    for (const auto& request : server_.requests())
      if (request.path == "/v1/responses") input = request.json->at("input");
    return input;
  }
  // The "instructions" of the last Responses request, or null.
  Json last_instructions() const {
    // A request without instructions yields null and also overwrites an earlier request's value,
    // so a stale text cannot satisfy a test.
    Json out;
    for (const auto& request : server_.requests())
      if (request.path == "/v1/responses") out = request.json->value("instructions", Json());
    return out;
  }

  FakeServer server_;
  // The tests pass no credentials to from_config, so the key has to be in the environment before
  // they build a component.
  zintra_test_support::ScopedEnv key_{"OPENAI_API_KEY", "sk-test-key"};
};

TEST_F(GenericLMComponentOpenAI, BuiltFromAModelIdTheQueryIsTheUserMessage) {
  auto component = LMComponent::from_config<GenericLMComponent>(model_id());
  // No template was passed, yet a builder exists: it comes from the component's own defaults.
  const auto builder = component->lm_invoker()->prompt().prompt_builder();
  EXPECT_EQ(builder->system_template, "");
  EXPECT_EQ(builder->user_template, "{query}");
  auto out = syncify(component->invoke("What is the capital of France?"));
  EXPECT_EQ(out.text(), generic_fake::kText);
  // Searching the serialized input keeps the check independent of how the message is nested in the
  // request.
  EXPECT_NE(last_input().dump().find("What is the capital of France?"), std::string::npos);

  // The same through the pipeline entry.
  auto through_run = syncify(component->run_as<schema::LMOutput>({{"query", "And of Spain?"}}));
  EXPECT_EQ(through_run.text(), generic_fake::kText);
  EXPECT_NE(last_input().dump().find("And of Spain?"), std::string::npos);
  // run() takes its inputs by name, so a missing "query" shows up as a missing argument of invoke,
  // before any prompt is formatted.
  EXPECT_EQ(raised_message<zintra_core::TypeError>([&] { syncify(component->run({{"role", "pirate"}})); }),
            "GenericLMComponent.invoke() missing 1 required positional argument: 'query'");
}

TEST_F(GenericLMComponentOpenAI, ASystemTemplateWithItsOwnVariableTakesItAsANamedOption) {
  auto pirate = LMComponent::from_config<GenericLMComponent>(model_id(), {.system_template = "Talk like a {role}."});
  EXPECT_EQ(pirate->lm_invoker()->prompt().prompt_builder()->user_template, "{query}");
  syncify(pirate->invoke("Where is the treasure?", {{"role", "pirate"}}));
  EXPECT_EQ(last_instructions(), "Talk like a pirate.");
  // The second value must replace the first: each call formats the template anew, and nothing is
  // kept from "pirate".
  syncify(pirate->run_as<schema::LMOutput>({{"query", "Ahoy?"}, {"role", "parrot"}}));
  EXPECT_EQ(last_instructions(), "Talk like a parrot.");
  // rfind(prefix, 0) is 0 only when the message starts with the prefix. Here {role} has no value.
  EXPECT_EQ(raised_message<RidiziradValueError>([&] { syncify(pirate->invoke("Where?")); }).rfind("Missing required keys: ", 0),
            0u);
}

TEST(GenericLMComponent, SlotIsASelectorAndMaxCallsOneMakesOneCall) {
  // Two replies are scripted although one call is expected, so a wrongly made second call would
  // get an answer and show up in the attempts.
  auto invoker = scripted_invoker("gpt-generic", {tool_call_step(), tool_call_step()}, {processor_tool("lookup")});
  auto component = LMComponent::make<GenericLMComponent>(invoker);
  // "slot" is consumed as the selector and not passed on as a prompt variable. The single attempt
  // counted below also proves that this refused call never reached the invoker.
  EXPECT_EQ(raised_message<RidiziradValueError>([&] { syncify(component->invoke("q", {{"slot", "other"}})); }),
            "Unknown slot 'other'. Known slots are: ['default']. Use one of the known slots and retry.");
  auto out = syncify(component->invoke("q"));
  EXPECT_EQ(invoker->attempts().size(), 1u);
  EXPECT_EQ(out.tool_calls().size(), 1u) << "the tool call stays unexecuted";
  EXPECT_EQ(component->get_trace_component_name(), "GenericLMComponent");
  // The positional argument already fills "query", so naming it again is a duplicate argument and
  // not an override.
  EXPECT_THROW(syncify(component->invoke("q", {{"query", "twice"}})), zintra_core::TypeError);
}

}  // namespace
}  // namespace zintra_ridizirad::component::testing
