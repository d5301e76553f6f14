#pragma once
// [BETA] DMComponent: the template of pipeline components that ask a decision model. It owns one
// decision invoker and names itself in the trace attributes of every decision call it makes, so
// the invoker's "decisions" span shows which component asked. A concrete component derives from
// it, overrides the main entry of zintra_core::Component and calls invoke_dm() from there:
//
//   class TicketRouter : public DMComponent {
//    public:
//     using DMComponent::DMComponent;
//    protected:
//     zintra_core::Task<std::any> main(zintra_core::Kwargs kwargs) override {
//       auto output = co_await invoke_dm(kwargs.get<std::string>("ticket"), {{"team", team_question()}});
//       co_return std::any(output);
//     }
//   };
//   auto router = DMComponent::from_config<TicketRouter>("openai/dm-model", "sk-...");
//
// Python's "dm_invoker given twice" and "unexpected argument" failures of from_config are compile
// errors here: the extra arguments go to T's constructor after the invoker.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/schema/component.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/dm_invoker/build_dm_invoker.hpp"
#include "zintra_ridizirad/schema/dm_input.hpp"
#include "zintra_ridizirad/schema/dm_output.hpp"
#include "zintra_ridizirad/schema/model_id.hpp"

namespace zintra_ridizirad::dm_invoker {
class BaseDMInvoker;
}

namespace zintra_ridizirad::component {

using DMInvokerPtr = std::shared_ptr<::zintra_ridizirad::dm_invoker::BaseDMInvoker>;

class DMComponent : public zintra_core::Component {
 public:
  // Stores the invoker; nothing else (no check, no log).
  explicit DMComponent(DMInvokerPtr dm_invoker) : dm_invoker(std::move(dm_invoker)) {}

  // The invoker of every decision call; held, never released by the component (release a
  // persistent client through the invoker).
  DMInvokerPtr dm_invoker;

  // A T (DMComponent or a subclass) built with the invoker that build_dm_invoker makes of the
  // arguments, followed by `args`. The builder's errors pass unchanged.
  template <class T = DMComponent, class... Args>
  static std::shared_ptr<T> from_config(const schema::ModelId& model_id, zintra_core::Json credentials = nullptr,
                                        zintra_core::Kwargs config = {}, Args&&... args) {
    DMInvokerPtr invoker = ::zintra_ridizirad::dm_invoker::build_dm_invoker(model_id, credentials, config);
    return std::make_shared<T>(std::move(invoker), std::forward<Args>(args)...);
  }
  template <class T = DMComponent, class... Args>
  static std::shared_ptr<T> from_config(std::string_view model_id, zintra_core::Json credentials = nullptr,
                                        zintra_core::Kwargs config = {}, Args&&... args) {
    DMInvokerPtr invoker = ::zintra_ridizirad::dm_invoker::build_dm_invoker(model_id, credentials, config);
    return std::make_shared<T>(std::move(invoker), std::forward<Args>(args)...);
  }

 protected:
  // The invoker's invoke() with a copy of `trace_attributes` (none: an empty mapping) whose
  // "zintra.component.name" is get_trace_component_name(), replacing the caller's value there;
  // the caller's mapping is not changed. Hyperparameters pass unchanged, none included.
  zintra_core::Task<schema::DMOutput> invoke_dm(schema::DMContent state, schema::DMQuestions questions,
                                                std::optional<zintra_core::Json> hyperparameters = std::nullopt,
                                                std::optional<zintra_core::Json> trace_attributes = std::nullopt);

  // The component name in traces: the dynamic class name unless a subclass says otherwise.
  virtual std::string get_trace_component_name() const { return component_name(); }
};

}  // namespace zintra_ridizirad::component
