/*
 * Gives a component its name, a logger under that name and a run entry that forwards to main,
 * whose base version throws.
 */
#include "zintra_core/schema/component.hpp"

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/utils/class_name.hpp"

namespace zintra_core::schema {

std::string Component::component_name() const { return utils::unqualified_class_name(typeid(*this)); }

Logger Component::logger() const { return LoggerManager().get_logger(component_name()); }

Task<std::any> Component::run(Kwargs kwargs) { co_return co_await main(std::move(kwargs)); }

Task<std::any> Component::main(Kwargs) {
  throw NotImplementedError("Component '" + component_name() + "' has no main entry");
  // Never reached, but it makes this function a coroutine, so the error is raised inside the
  // task's body.
  co_return std::any{};
}

void Component::raise_bad_result(const std::string& component, const char* expected) {
  throw TypeError("The main entry of component '" + component + "' did not return a value of type " +
                  utils::demangle(expected));
}

}  // namespace zintra_core::schema
