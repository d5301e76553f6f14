#pragma once
// EMComponent: the base of components that embed through one EM invoker.
//
//   class Retriever : public EMComponent {
//    public:
//     Retriever(std::shared_ptr<em_invoker::BaseEMInvoker> invoker, std::size_t top_k)
//         : EMComponent(std::move(invoker)), top_k_(top_k) {}
//     Task<std::vector<double>> score(std::string query, std::vector<std::string> passages) {
//       auto query_vector = co_await invoke_em(query);
//       auto passage_vectors = co_await invoke_em(std::vector<EMContent>(passages.begin(), passages.end()));
//       co_return calculate_similarities(query_vector, passage_vectors);
//     }
//   };
//   auto retriever = EMComponent::from_config<Retriever>("openai/text-embedding-3-small", key, {}, 5);
//
// Every embedding call made through invoke_em() carries the component's name on its span
// (SpanAttribute::COMPONENT_NAME). The component never releases its invoker's clients.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/json.hpp"
#include "zintra_core/schema/component.hpp"
#include "zintra_core/types/kwargs.hpp"
#include "zintra_ridizirad/em_invoker/build_em_invoker.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"

namespace zintra_ridizirad::component {

class EMComponent : public zintra_core::Component {
 public:
  using EMInvokerPtr = std::shared_ptr<em_invoker::BaseEMInvoker>;

  // Holds `invoker`; checks nothing.
  explicit EMComponent(EMInvokerPtr invoker) : em_invoker(std::move(invoker)) {}

  // The invoker, read afresh at every invoke_em() call.
  EMInvokerPtr em_invoker;

  // A new component of type T (EMComponent or a derived type) around the invoker that
  // build_em_invoker builds, constructed as T(invoker, args...). build_em_invoker's errors pass
  // unchanged and no component is made.
  template <class T = EMComponent, class... A>
  static std::shared_ptr<T> from_config(std::string_view model_id, zintra_core::Json credentials = nullptr,
                                        zintra_core::Kwargs config = {}, A&&... args) {
    return std::make_shared<T>(em_invoker::build_em_invoker(model_id, credentials, config), std::forward<A>(args)...);
  }
  template <class T = EMComponent, class... A>
  static std::shared_ptr<T> from_config(const schema::ModelId& model_id, zintra_core::Json credentials = nullptr,
                                        zintra_core::Kwargs config = {}, A&&... args) {
    return std::make_shared<T>(em_invoker::build_em_invoker(model_id, credentials, config), std::forward<A>(args)...);
  }

 protected:
  // The invoker's invoke() with the component's name added to a copy of the trace attributes
  // under SpanAttribute::COMPONENT_NAME (over any value the caller gave there). One content gives
  // one vector, a list a list. Errors of the invoker and of get_trace_component_name() pass
  // unchanged.
  zintra_core::Task<em_invoker::Vector> invoke_em(em_invoker::EMContent content, em_invoker::EMInvokeOptions options = {});
  zintra_core::Task<std::vector<em_invoker::Vector>> invoke_em(std::vector<em_invoker::EMContent> content,
                                                               em_invoker::EMInvokeOptions options = {});
  zintra_core::Task<std::vector<em_invoker::Vector>> invoke_em(std::initializer_list<em_invoker::EMContent> content,
                                                               em_invoker::EMInvokeOptions options = {});

  // The cosine similarity of each candidate to the reference, in candidate order; no candidates
  // give an empty list without any computation.
  std::vector<double> calculate_similarities(const em_invoker::Vector& reference_vector,
                                             const std::vector<em_invoker::Vector>& candidate_vectors) const;

  // The name on the component's embedding spans: the concrete class's name unless overridden.
  virtual std::string get_trace_component_name() const { return component_name(); }

 private:
  // The options with the component's name among the trace attributes.
  em_invoker::EMInvokeOptions with_component_name(em_invoker::EMInvokeOptions options) const;
};

}  // namespace zintra_ridizirad::component
