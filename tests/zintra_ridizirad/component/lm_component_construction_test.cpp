// LMComponent construction: slot contracts, the checks in their order with their texts, prompt
// builders built from the defaults (never replacing a caller's), from_config and the deprecated
// factories.
#include <gtest/gtest.h>

#include "component_test_support.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"
#include "zintra_ridizirad/request_processor/lm_request_processor.hpp"

namespace zintra_ridizirad::component::testing {
namespace {

using exceptions::RidiziradValueError;
using InvokerPtr = LMComponent::InvokerPtr;
using zintra_core::logging::Level;
using zintra_core::logging::LogCapture;

TEST(LMComponentConstruction, ASubclassContractBuildsThePromptBuilderFromItsDefaults) {
  auto invoker = scripted_invoker("gpt-ctx");
  // The empty braces stand for the fallbacks, which come before the subclass's own arguments.
  // "experts" therefore lands in `audience`.
  auto component = LMComponent::make<ContextAnswerer>(invoker, {}, "experts");
  EXPECT_EQ(component->audience, "experts") << "further constructor arguments reach the subclass";
  // The component holds the caller's invoker itself, not a copy. That is why the builder made
  // during construction can be read from `invoker` below.
  EXPECT_EQ(component->lm_invoker(), invoker);
  EXPECT_TRUE(component->fallback_lms().empty());
  const auto builder = invoker->prompt().prompt_builder();
  ASSERT_NE(builder, nullptr);
  EXPECT_EQ(builder->system_template, "Answer the query based on the following context: {context}");
  EXPECT_EQ(builder->user_template, "{query}");

  // A caller's prompt builder is only checked, never replaced.
  auto own = user_prompt("{context} / {query} / {extra}");
  auto configured = scripted_invoker("gpt-own");
  configured->prompt().build(own);
  LMComponent::make<ContextAnswerer>(configured);
  // The pointers are compared, so an equal but newly built builder would fail here.
  EXPECT_EQ(configured->prompt().prompt_builder(), own);

  // The base class has no default templates and requires no variables.
  EXPECT_EQ(raised_message<RidiziradValueError>([] { LMComponent::make<LMComponent>(scripted_invoker("gpt-bare")); }),
            "'openai/gpt-bare' requires a prompt builder. Provide a prompt builder and retry.");
  EXPECT_NO_THROW(LMComponent::make<LMComponent>(prompted_invoker("gpt-any", "{anything}")));
}

TEST(LMComponentConstruction, ChecksComeInTheirOrderWithTheirTexts) {
  // These two are captured by reference by a case below and run in the loop, so they must outlive
  // the table. They live outside the lambda so that both slots are filled and only the fallback
  // list is at fault.
  auto map_invoker = scripted_invoker("gpt-map");
  auto reduce_invoker = scripted_invoker("gpt-reduce");
  struct Case {
    std::string name;
    // Run only in the loop, so filling the table constructs no component and throws nothing.
    std::function<void()> build;
    std::string expected;
  };
  // Several inputs break more than one rule, and the expected text shows which check wins. A
  // single invoker counts as the slot "default", so for named slots it is unknown, and that is
  // reported although "map" and "reduce" are missing too. Names are listed sorted: "zeta" is
  // passed first, but the message reads ['alpha', 'zeta'].
  const std::vector<Case> cases = {
      {"empty lm_slots", [] { LMComponent::make<NoSlotsComponent>(scripted_invoker("x")); },
       "'lm_slots' must not be empty. Provide at least one slot and retry."},
      {"one invoker for named slots", [] { LMComponent::make<MapReduceComponent>(scripted_invoker("x")); },
       "LM invoker contains unknown slots: ['default']. Use only valid slot names and retry."},
      {"unknown before missing",
       [] { LMComponent::make<MapReduceComponent>(LMSlotMap<InvokerPtr>{{"zeta", scripted_invoker("z")}, {"alpha", scripted_invoker("a")}}); },
       "LM invoker contains unknown slots: ['alpha', 'zeta']. Use only valid slot names and retry."},
      {"a slot without invoker",
       [] { LMComponent::make<MapReduceComponent>(LMSlotMap<InvokerPtr>{{"map", scripted_invoker("m")}}); },
       "Missing LM invoker for required slots: ['reduce']. Provide an invoker for each required slot and retry."},
      {"an empty mapping for the default slot", [] { LMComponent::make<ContextAnswerer>(LMSlotMap<InvokerPtr>{}); },
       "Missing LM invoker for required slots: ['default']. Provide an invoker for each required slot and retry."},
      {"one prompt-less invoker for two slots",
       [] {
         // One invoker holds one prompt builder. Without a builder of its own it would need
         // "Summarize: {chunk}" for one slot and "Combine: {parts}" for the other, so sharing is
         // refused.
         auto shared = scripted_invoker("shared");
         LMComponent::make<MapReduceComponent>(LMSlotMap<InvokerPtr>{{"map", shared}, {"reduce", shared}});
       },
       "The same invoker object cannot be shared across slots that require default prompt building. Please pass a "
       "separate invoker instance per slot."},
      {"a fallback list for named slots",
       [&] {
         // A bare fallback list belongs to the slot "default", just as a bare invoker does, and
         // this component has no such slot.
         LMComponent::make<MapReduceComponent>(LMSlotMap<InvokerPtr>{{"map", map_invoker}, {"reduce", reduce_invoker}},
                                               LMComponent::FallbackList{scripted_invoker("f")});
       },
       "Fallback invoker contains unknown slots: ['default']. Use only valid slot names and retry."},
      {"a builder without a required variable",
       [] { LMComponent::make<ContextAnswerer>(prompted_invoker("gpt-q", "{query}")); },
       "'openai/gpt-q' prompt builder missing prompt vars: ['context']. Add the missing variables to the prompt builder and retry."},
  };
  for (const auto& c : cases) EXPECT_EQ(raised_message<RidiziradValueError>(c.build), c.expected) << c.name;

  // One invoker that already has a builder covering both slots may serve both.
  auto both = prompted_invoker("both", "{chunk} {parts}");
  // No default has to be built here, so the sharing rule does not apply. Each slot then checks the
  // one builder for its own variable: "chunk" for "map", "parts" for "reduce".
  auto component = LMComponent::make<MapReduceComponent>(LMSlotMap<InvokerPtr>{{"map", both}, {"reduce", both}});
  // The entries are counted per slot, so the shared invoker appears twice.
  EXPECT_EQ(component->lm_invokers().size(), 2u);
  EXPECT_THROW(component->lm_invoker(), zintra_core::AttributeError) << "named slots are read through lm_invokers()";
}

TEST(LMComponentConstruction, FallbacksAreCompletedPerSlotOnACopyAndCheckedInOrder) {
  auto map_invoker = scripted_invoker("gpt-map");
  auto reduce_invoker = scripted_invoker("gpt-reduce");
  auto map_backup = scripted_invoker("gpt-map-backup");
  // Only "map" has fallbacks here; "reduce" is left out on purpose, to be filled in by the
  // component.
  const LMSlotMap<LMComponent::FallbackList> caller{{"map", {map_backup}}};
  auto component = LMComponent::make<MapReduceComponent>(
      LMSlotMap<InvokerPtr>{{"map", map_invoker}, {"reduce", reduce_invoker}}, caller);
  ASSERT_EQ(component->fallback_lms_by_slot().size(), 2u);
  EXPECT_EQ(component->fallback_lms_by_slot()[0].second, LMComponent::FallbackList{map_backup});
  // A slot without fallbacks still gets an entry with an empty list, so every declared slot can be
  // looked up.
  EXPECT_EQ(component->fallback_lms_by_slot()[1], (std::pair<std::string, LMComponent::FallbackList>{"reduce", {}}));
  EXPECT_EQ(caller.size(), 1u) << "the caller's mapping is not completed in place";
  // Fallbacks get their slot's default builder just as primaries do, and it is set on the caller's
  // own invoker object.
  EXPECT_EQ(map_backup->prompt().prompt_builder()->user_template, "Summarize: {chunk}");

  // A prompt-less fallback under two slots gets the first slot's builder, which then lacks the
  // second slot's variable.
  auto shared_backup = scripted_invoker("gpt-shared-backup");
  // A fallback shared without a builder does not meet the sharing error that primaries get. It
  // fails later, in the variable check for "reduce", because the builder made for "map" only knows
  // {chunk}.
  EXPECT_EQ(raised_message<RidiziradValueError>([&] {
              LMComponent::make<MapReduceComponent>(
                  LMSlotMap<InvokerPtr>{{"map", scripted_invoker("m")}, {"reduce", scripted_invoker("r")}},
                  LMSlotMap<LMComponent::FallbackList>{{"map", {shared_backup}}, {"reduce", {shared_backup}}});
            }),
            "'openai/gpt-shared-backup' prompt builder missing prompt vars: ['parts']. Add the missing variables to the "
            "prompt builder and retry.");
  // The failed construction is not rolled back: the invoker keeps the builder it was given.
  // Reusing it afterwards means using "Summarize: {chunk}".
  EXPECT_EQ(shared_backup->prompt().prompt_builder()->user_template, "Summarize: {chunk}");
}

TEST(LMComponentConstruction, FromConfigBuildsTheInvokerAndItsPromptBuilder) {
  using Options = LMComponent::FromConfigOptions;
  // Only the user template is given, so the system template is filled from the class defaults. The
  // two are completed independently.
  auto user_only = LMComponent::from_config<ContextAnswerer>("openai/gpt-4.1-mini", Options{.credentials = "sk-test", .user_template = "Q: {query}"});
  const auto builder = user_only->lm_invoker()->prompt().prompt_builder();
  EXPECT_EQ(builder->system_template, ContextAnswerer::class_spec().default_system_template);
  EXPECT_EQ(builder->user_template, "Q: {query}");

  // An empty prompt_builder_kwargs counts as none given, so the defaults apply. With entries in
  // it, as in the next case, an explicit template is required, even though this class has default
  // ones.
  auto defaults = LMComponent::from_config<ContextAnswerer>("openai/gpt-4.1-mini",
                                                            Options{.credentials = "sk-test", .prompt_builder_kwargs = Kwargs{}});
  EXPECT_EQ(defaults->lm_invoker()->prompt().prompt_builder()->user_template, "{query}");
  EXPECT_EQ(raised_message<RidiziradValueError>([] {
              LMComponent::from_config<ContextAnswerer>(
                  "openai/gpt-4.1-mini",
                  Options{.credentials = "sk-test", .prompt_builder_kwargs = Kwargs{{"use_jinja", true}}});
            }),
            "'openai/gpt-4.1-mini': Either system_template or user_template must be provided when prompt_builder_kwargs "
            "is provided. Pass a prompt builder or remove prompt_builder_kwargs and retry.");
  // from_config makes a single invoker, which stands for the slot "default". Components with named
  // slots therefore cannot be built this way.
  EXPECT_EQ(raised_message<RidiziradValueError>([] {
              LMComponent::from_config<MapReduceComponent>("openai/gpt-4.1-mini", Options{.credentials = "sk-test"});
            }),
            "LM invoker contains unknown slots: ['default']. Use only valid slot names and retry.");
}

TEST(LMComponentConstruction, DeprecatedFactoriesWarnEveryTimeAndHoldCopiesOfTheProcessorsInvokers) {
  // Both invokers start without a builder; the builders are passed separately, as the request
  // processors take them.
  auto primary = scripted_invoker("primary");
  auto backup = scripted_invoker("backup");
  auto primary_builder = user_prompt("Context {context}: {query}");
  auto backup_builder = user_prompt("{context} {query}");
  // Each fallback processor pairs its own builder with its own invoker, and that pairing must
  // survive the conversion.
  const request_processor::FallbackLMRequestProcessor::FallbackList fallbacks{
      std::make_shared<request_processor::LMRequestProcessor>(backup_builder, backup)};
  LogCapture logs;
  auto first = LMComponent::from_lm_components<ContextAnswerer>(primary_builder, primary, fallbacks);
  // The second identical call is made only for its warning: the notice is given each time, not
  // once per process.
  LMComponent::from_lm_components<ContextAnswerer>(primary_builder, primary, fallbacks);
  EXPECT_EQ(logged_by(logs, "zintra_ridizirad.component.lm_component", Level::warning),
            std::vector<std::string>(2, "from_lm_components is deprecated and will be removed in v0.8."));
  // The builder is set on a copy of the invoker, while the builder object itself is shared.
  // Setting it on the original would change the invoker for its other users.
  EXPECT_NE(first->lm_invoker(), primary);
  EXPECT_EQ(first->lm_invoker()->prompt().prompt_builder(), primary_builder);
  ASSERT_EQ(first->fallback_lms().size(), 1u);
  EXPECT_EQ(first->fallback_lms()[0]->prompt().prompt_builder(), backup_builder);
  EXPECT_EQ(primary->prompt().prompt_builder(), nullptr) << "the processors' invokers stay bare";

  // Drops the two earlier warnings, so the next check sees only the one from
  // from_lm_request_processor.
  logs.clear();
  request_processor::FallbackLMRequestProcessor given(primary_builder, primary, fallbacks);
  // Unlike from_lm_components, which turned the same fallbacks into fallback_lms, this factory
  // takes over only the primary.
  auto bridged = LMComponent::from_lm_request_processor<ContextAnswerer>(given);
  EXPECT_EQ(logged_by(logs, "zintra_ridizirad.component.lm_component", Level::warning),
            std::vector<std::string>{"from_lm_request_processor is deprecated and will be removed in v0.8."});
  EXPECT_TRUE(bridged->fallback_lms().empty()) << "the processor's own fallbacks are not carried over";
}

TEST(LMComponentConstruction, SlotRecordsRefuseUnknownFields) {
  // The variables form a set: the repeated "a" collapses, and repr lists the names sorted whatever
  // order they were given in.
  const auto slot = LMComponentSlot::from_json(Json{{"prompt_vars", {"b", "a", "a"}}, {"default_user_template", "{a}{b}"}});
  EXPECT_EQ(slot.prompt_vars, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(slot.repr(), "LMComponentSlot(prompt_vars={'a', 'b'}, default_system_template='', default_user_template='{a}{b}')");
  // A misspelt key is an error and not ignored; otherwise the slot would silently require no
  // variables.
  EXPECT_THROW(LMComponentSlot::from_json(Json{{"prompt_var", {"a"}}}), zintra_core::ValidationError);
  // The number 1 is refused, not converted to the string "1".
  EXPECT_THROW(LMComponentSlot::from_json(Json{{"prompt_vars", {1}}}), zintra_core::ValidationError);
}

}  // namespace
}  // namespace zintra_ridizirad::component::testing
