// EMComponent: the component name on every embedding span, the trace attributes left to the
// caller, result shapes, from_config on derived types and the similarity scores.
#include "zintra_ridizirad/component/em_component.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "../em_invoker/em_invoker_test_kit.hpp"
#include "zintra_core/concurrency/runtime.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker_registry.hpp"
#include "zintra_ridizirad/observability/tracing.hpp"

namespace zintra_ridizirad::component {
namespace {

namespace zc = zintra_core::concurrency;
using em_invoker::EMContent;
using em_invoker::EMInvokeOptions;
using em_invoker::Vector;
using em_invoker::testing::EMScriptStep;
using em_invoker::testing::RecordingTracer;
using em_invoker::testing::ScriptedEMInvoker;
using observability::AttributeValue;
using observability::SpanAttribute;
using zintra_core::Json;
using zintra_core::Kwargs;

// A derived component that opens the protected operations to the tests.
class Retriever : public EMComponent {
 public:
  // The parameter after the invoker is the one that from_config<Retriever> fills with its trailing
  // argument. Its default of 3 lets the other tests build a Retriever or NamedRetriever from an
  // invoker alone.
  Retriever(EMInvokerPtr invoker, int top_k = 3) : EMComponent(std::move(invoker)), top_k(top_k) {}
  int top_k;
  using EMComponent::calculate_similarities;
  using EMComponent::get_trace_component_name;
  using EMComponent::invoke_em;
};

class NamedRetriever : public Retriever {
 public:
  using Retriever::Retriever;

 protected:
  // The hook stays protected here although Retriever republishes it as public. Access does not
  // affect virtual dispatch, so invoke_em called through a Retriever pointer still reaches this
  // override.
  std::string get_trace_component_name() const override { return "search-step"; }
};

std::shared_ptr<ScriptedEMInvoker> echoing() {
  // With echo on, the tests below expect each vector to be {position in the call, 1.0}, so "a",
  // "b" gives {0, 1} and {1, 1}. The default hyperparameters are set so that a test can tell
  // applied defaults from an explicitly empty mapping.
  return ScriptedEMInvoker::create({.common = {.default_hyperparameters = Kwargs{{"dimensions", 2}}}, .echo = true});
}

TEST(EMComponent, ComponentNameOnEverySpan) {
  struct Row {
    const char* name;
    Json trace_attributes;
    bool named_hook;
    std::string component;
    std::optional<std::string> other;  // a caller attribute that must reach the span
  };
  const std::vector<Row> rows = {
      {"no attributes", nullptr, false, "Retriever", std::nullopt},
      {"an empty mapping", Json::object(), false, "Retriever", std::nullopt},
      {"the caller's own component name", {{"zintra.component.name", "mine"}, {"tag", "t"}}, false, "Retriever", "t"},
      {"an overriding hook", nullptr, true, "search-step", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh tracer for each row, in place before the call, keeps the count of exactly one span
    // meaningful.
    RecordingTracer tracer;
    auto invoker = echoing();
    // Both kinds are held as Retriever, so the reported name has to come from the object's dynamic
    // type or its hook, not from the pointer's type.
    std::shared_ptr<Retriever> component = row.named_hook ? std::make_shared<NamedRetriever>(invoker)
                                                          : std::make_shared<Retriever>(invoker);
    // This copy is compared after the call to show that the component name is not written into the
    // caller's mapping.
    const Json before = row.trace_attributes;
    zc::syncify(component->invoke_em("query", {.trace_attributes = row.trace_attributes}));
    EXPECT_EQ(row.trace_attributes, before);
    const auto spans = tracer.spans();
    ASSERT_EQ(spans.size(), 1u);
    // In the third row the caller's "mine" gives way to "Retriever", while the unrelated "tag"
    // still arrives.
    EXPECT_EQ(spans[0].attribute(SpanAttribute::COMPONENT_NAME), AttributeValue(row.component));
    if (row.other) {
      EXPECT_EQ(spans[0].attribute("tag"), AttributeValue(*row.other));
    }
  }
  EXPECT_EQ(EMComponent(echoing()).component_name(), "EMComponent");
}

TEST(EMComponent, ResultShapesAndHyperparameters) {
  auto invoker = echoing();
  Retriever component(invoker);
  EXPECT_EQ(zc::syncify(component.invoke_em("one")), (Vector{0.0, 1.0}));
  // A list of one stays a list: the result is one vector inside a vector, not the bare vector that
  // a single content gives.
  EXPECT_EQ(zc::syncify(component.invoke_em({"only"})), (std::vector<Vector>{{0.0, 1.0}}));
  EXPECT_EQ(zc::syncify(component.invoke_em(std::vector<EMContent>{"a", "b"})),
            (std::vector<Vector>{{0.0, 1.0}, {1.0, 1.0}}));
  // No hyperparameters: the invoker applies its defaults.
  EXPECT_EQ(invoker->attempts().at(0).hyperparameters, Json({{"dimensions", 2}}));
  // An empty Kwargs is a given value, unlike an omitted one. The defaults are not merged in, so
  // the invoker receives {} and not {"dimensions": 2}.
  zc::syncify(component.invoke_em("x", {.hyperparameters = Kwargs()}));
  EXPECT_EQ(invoker->attempts().back().hyperparameters, Json::object());
}

TEST(EMComponent, FromConfigBuildsTheDerivedTypeWithItsArguments) {
  std::vector<Json> calls;
  // The lambda holds `calls` by reference, so `calls` is declared first and outlives the
  // registration.
  em_invoker::ScopedEMInvokerClass seam(schema::ModelProvider::OPENAI, "OpenAIEMInvoker", [&](const Kwargs& kwargs) {
    calls.push_back(kwargs.values());
    return std::shared_ptr<em_invoker::BaseEMInvoker>(echoing());
  });
  auto retriever = EMComponent::from_config<Retriever>("openai/text-embedding-3-small", "key", {}, 7);
  EXPECT_EQ(retriever->top_k, 7);
  ASSERT_NE(retriever->em_invoker, nullptr);
  auto plain = EMComponent::from_config(schema::ModelId::from_string("openai/text-embedding-3-small"));
  EXPECT_EQ(plain->component_name(), "EMComponent");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], Json({{"model_name", "text-embedding-3-small"}, {"api_key", "key"}}));
  // Without credentials the "api_key" entry is absent altogether, not present as null.
  EXPECT_EQ(calls[1], Json({{"model_name", "text-embedding-3-small"}}));
}

TEST(EMComponent, SimilaritiesInCandidateOrder) {
  Retriever component(echoing());
  // No candidates: nothing computed, whatever the reference holds.
  EXPECT_EQ(component.calculate_similarities({}, {}), std::vector<double>{});
  // The scores are cosines, so length does not count: {2, 0} gives 2 / (1 * 2) = 1. The orthogonal
  // {0, 3} gives 0, and {-1, 1} gives -1 / (1 * sqrt(2)), about -0.707.
  const auto scores = component.calculate_similarities({1.0, 0.0}, {{2.0, 0.0}, {0.0, 3.0}, {-1.0, 1.0}});
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_DOUBLE_EQ(scores[0], 1.0);
  EXPECT_DOUBLE_EQ(scores[1], 0.0);
  EXPECT_DOUBLE_EQ(scores[2], -1.0 / std::sqrt(2.0));
}

}  // namespace
}  // namespace zintra_ridizirad::component
