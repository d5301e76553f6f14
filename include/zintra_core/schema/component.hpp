#pragma once
// Pipeline components. A component has one main entry: the operation a host reaches through
// `run` with named options. In Python the entry is marked with a decorator; here a component
// overrides `main`. A component without a main entry is valid; only `run` refuses it.
//
//   class Greeter : public zintra_core::Component {
//    protected:
//     Task<std::any> main(Kwargs kwargs) override { co_return std::string("hi"); }
//   };
//   auto text = co_await greeter.run_as<std::string>(Kwargs{{"name", "x"}});
#include <any>
#include <string>
#include <typeinfo>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_core/logging/logger_manager.hpp"
#include "zintra_core/types/kwargs.hpp"

namespace zintra_core::schema {

class Component {
 public:
  Component() = default;
  Component(const Component&) = default;
  Component& operator=(const Component&) = default;
  virtual ~Component() = default;

  // Runs the main entry with the named options and returns its result.
  Task<std::any> run(Kwargs kwargs);
  // `run` with the result cast to the type the main entry returns (TypeError on a mismatch).
  template <class T>
  Task<T> run_as(Kwargs kwargs);

  // Whether this component declares a main entry.
  virtual bool has_main() const { return false; }
  // The class name used for the logger and in messages ("GenericLMComponent"): the unqualified
  // name of the dynamic type unless a subclass says otherwise.
  virtual std::string component_name() const;

  // The component's logger, named after component_name(); made on first use, since a base
  // constructor cannot see the concrete class.
  Logger logger() const;
  Logger _logger() const { return logger(); }

 protected:
  // The main entry. The default raises NotImplementedError: the class marks no main entry.
  virtual Task<std::any> main(Kwargs kwargs);

 private:
  [[noreturn]] static void raise_bad_result(const std::string& component, const char* expected);
};

template <class T>
Task<T> Component::run_as(Kwargs kwargs) {
  std::any result = co_await run(std::move(kwargs));
  T* value = std::any_cast<T>(&result);
  if (value == nullptr) raise_bad_result(component_name(), typeid(T).name());
  co_return std::move(*value);
}

}  // namespace zintra_core::schema

namespace zintra_core {
using schema::Component;
}
