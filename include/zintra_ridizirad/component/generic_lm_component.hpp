#pragma once
// GenericLMComponent: a general-purpose LM component. One slot whose prompt must use `query`;
// its own prompt builder, when it builds one, is the user template "{query}".
//
//   auto component = LMComponent::from_config<GenericLMComponent>("openai/gpt-4.1-mini");
//   LMOutput out = co_await component->invoke("What is the capital of France?");
//
//   auto pirate = LMComponent::from_config<GenericLMComponent>(
//       "openai/gpt-4.1-mini", {.system_template = "Talk like a {role}."});
//   out = co_await pirate->invoke("Where is the treasure?", {{"role", "pirate"}});
//
//   // As a pipeline component: run() reaches invoke with the same named options.
//   out = co_await pirate->run_as<LMOutput>({{"query", "Where is the treasure?"}, {"role", "pirate"}});
#include <any>
#include <string>

#include "zintra_ridizirad/component/lm_component.hpp"

namespace zintra_ridizirad::component {

class GenericLMComponent : public LMComponent {
 public:
  explicit GenericLMComponent(Passkey key) : LMComponent(key) {}

  static const LMComponentSpec& class_spec();
  const LMComponentSpec& spec() const override { return class_spec(); }

  // The default slot with `query` as a template variable beside `prompt_kwargs` (named options:
  // those named like the fields of InvokeLMOptions, `slot` among them, bind to them); returns
  // invoke_lm's output unchanged.
  zintra_core::Task<schema::LMOutput> invoke(std::string query, zintra_core::Kwargs prompt_kwargs = {},
                                             InvokeLMOptions options = {});

  bool has_main() const override { return true; }

 protected:
  // The main entry: invoke with the named options; TypeError "GenericLMComponent.invoke() missing
  // 1 required positional argument: 'query'" without `query`, before any model call.
  zintra_core::Task<std::any> main(zintra_core::Kwargs kwargs) override;
};

}  // namespace zintra_ridizirad::component
