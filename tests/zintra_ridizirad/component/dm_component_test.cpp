// DMComponent over the scripted decision invoker: the component name in the trace attributes,
// the arguments passed through, and from_config.
#include "zintra_ridizirad/component/dm_component.hpp"

#include <gtest/gtest.h>

#include "../dm_invoker/dm_invoker_test_kit.hpp"
#include "zintra_ridizirad/component/package.hpp"
#include "zintra_ridizirad/dm_invoker/dm_invoker_registry.hpp"

namespace zintra_ridizirad::component {
namespace {

using dm_invoker::testing::DMScriptStep;
using dm_invoker::testing::noul_output;
using dm_invoker::testing::ScriptedDMInvoker;
using zintra_core::Json;

// Makes the protected call open to the tests.
class OpenDMComponent : public DMComponent {
 public:
  using DMComponent::DMComponent;
  using DMComponent::invoke_dm;
};

class TicketRouter : public OpenDMComponent {
 public:
  TicketRouter(DMInvokerPtr invoker, std::string team) : OpenDMComponent(std::move(invoker)), team(std::move(team)) {}
  std::string team;
};

class NamedComponent : public OpenDMComponent {
 public:
  using OpenDMComponent::OpenDMComponent;

 protected:
  std::string get_trace_component_name() const override { return "router-v2"; }
};

template <class C>
Json attributes_received(std::optional<Json> trace_attributes, std::optional<Json> hyperparameters = std::nullopt,
                         Json* hyperparameters_received = nullptr) {
  auto invoker = ScriptedDMInvoker::create({.script = {DMScriptStep::answer(noul_output({{"q", 0.5}}))}});
  C component(invoker);
  auto call = component.invoke_dm("state", {{"q", schema::DMQuestion::noul("Is it?")}}, std::move(hyperparameters),
                                  std::move(trace_attributes));
  zintra_core::concurrency::syncify(std::move(call));
  const auto attempts = invoker->attempts();
  EXPECT_EQ(attempts.size(), 1u);
  if (attempts.empty()) return nullptr;
  if (hyperparameters_received) *hyperparameters_received = attempts[0].input["hyperparameters"];
  return attempts[0].input["trace_attributes"];
}

TEST(DMComponentTest, ComponentNameInTraceAttributes) {
  // Without attributes: exactly the component name.
  EXPECT_EQ(attributes_received<OpenDMComponent>(std::nullopt), Json({{"zintra.component.name", "OpenDMComponent"}}));
  // The caller's component name is replaced in the call, while the caller's mapping keeps its own.
  const Json caller = {{"team", "a"}, {"zintra.component.name", "caller"}};
  EXPECT_EQ(attributes_received<OpenDMComponent>(caller),
            Json({{"team", "a"}, {"zintra.component.name", "OpenDMComponent"}}));
  EXPECT_EQ(caller["zintra.component.name"], "caller");
  // A subclass reports its own name, or the one it chooses.
  EXPECT_EQ(attributes_received<NamedComponent>(std::nullopt), Json({{"zintra.component.name", "router-v2"}}));

  // Hyperparameters of none reach the invoker as none: its default configuration applies.
  Json hyperparameters;
  attributes_received<OpenDMComponent>(std::nullopt, std::nullopt, &hyperparameters);
  EXPECT_EQ(hyperparameters, Json::object());
  attributes_received<OpenDMComponent>(std::nullopt, Json{{"k", 1}}, &hyperparameters);
  EXPECT_EQ(hyperparameters, Json({{"k", 1}}));
}

TEST(DMComponentTest, FromConfig) {
  std::vector<Json> received;
  dm_invoker::ScopedDMInvokerClass perplexity(
      schema::ModelProvider::PERPLEXITY, "PerplexityDMInvoker",
      [&](const zintra_core::Kwargs& kwargs) -> std::shared_ptr<dm_invoker::BaseDMInvoker> {
        received.push_back(kwargs.values());
        return ScriptedDMInvoker::create();
      });
  auto router = DMComponent::from_config<TicketRouter>("perplexity/sonar-dm", "sk-1", {}, std::string("billing"));
  static_assert(std::is_same_v<decltype(router), std::shared_ptr<TicketRouter>>);
  EXPECT_EQ(router->team, "billing");
  ASSERT_TRUE(router->dm_invoker);
  EXPECT_EQ(received, std::vector<Json>{Json({{"model_name", "sonar-dm"}, {"api_key", "sk-1"}})});
  EXPECT_EQ(router->component_name(), "TicketRouter");

  auto plain = DMComponent::from_config(schema::ModelId::from_string("perplexity/other"));
  static_assert(std::is_same_v<decltype(plain), std::shared_ptr<DMComponent>>);
  EXPECT_EQ(plain->component_name(), "DMComponent");
}

}  // namespace
}  // namespace zintra_ridizirad::component
