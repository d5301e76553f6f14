#pragma once
// Shared by the LM component tests: components with their own contracts, and the request
// processor tests' helpers (scripted invokers, prompt builders, logs).
#include <gtest/gtest.h>

#include "../request_processor/processor_test_support.hpp"
#include "zintra_ridizirad/component/package.hpp"

namespace zintra_ridizirad::component::testing {

using request_processor::testing::logged_by;
using request_processor::testing::raised_message;
using request_processor::testing::scripted_invoker;
using request_processor::testing::ScriptedLMInvoker;
using request_processor::testing::ScriptStep;
using request_processor::testing::user_prompt;
using zintra_core::Json;
using zintra_core::Kwargs;

// A single-slot component that answers a query from a context.
class ContextAnswerer : public LMComponent {
 public:
  explicit ContextAnswerer(Passkey key, std::string audience = "everyone") : LMComponent(key), audience(std::move(audience)) {}
  static const LMComponentSpec& class_spec() {
    static const LMComponentSpec spec{.prompt_vars = {"context", "query"},
                                      .default_system_template = "Answer the query based on the following context: {context}",
                                      .default_user_template = "{query}"};
    return spec;
  }
  const LMComponentSpec& spec() const override { return class_spec(); }
  std::string audience;
};

// A component with the slots "map" and "reduce".
class MapReduceComponent : public LMComponent {
 public:
  explicit MapReduceComponent(Passkey key) : LMComponent(key) {}
  static const LMComponentSpec& class_spec() {
    static const LMComponentSpec spec{
        .lm_slots = LMSlotMap<LMComponentSlot>{
            {"map", {.prompt_vars = {"chunk"}, .default_user_template = "Summarize: {chunk}"}},
            {"reduce", {.prompt_vars = {"parts"}, .default_user_template = "Combine: {parts}"}}}};
    return spec;
  }
  const LMComponentSpec& spec() const override { return class_spec(); }
};

// A component that declares lm_slots but none.
class NoSlotsComponent : public LMComponent {
 public:
  explicit NoSlotsComponent(Passkey key) : LMComponent(key) {}
  static const LMComponentSpec& class_spec() {
    static const LMComponentSpec spec{.lm_slots = LMSlotMap<LMComponentSlot>{}};
    return spec;
  }
  const LMComponentSpec& spec() const override { return class_spec(); }
};

// An invoker of "openai/<model>" whose prompt namespace already holds a builder of `user_template`.
inline std::shared_ptr<ScriptedLMInvoker> prompted_invoker(std::string model, std::string user_template,
                                                           std::vector<ScriptStep> steps = {}) {
  auto invoker = scripted_invoker(std::move(model), std::move(steps));
  invoker->prompt().build(user_prompt(std::move(user_template)));
  return invoker;
}

}  // namespace zintra_ridizirad::component::testing
