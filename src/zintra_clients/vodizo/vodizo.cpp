// The registration point of the VodIzo decision library.
#include "zintra_clients/vodizo/vodizo.hpp"

#include <mutex>

#include "zintra_core/utils/imports.hpp"

namespace zintra_clients::vodizo {
namespace {

// The mutex guards the factory, and both functions below hold it while they touch it.
struct Implementation {
  std::mutex mutex;
  DeciderFactory factory;
};

Implementation& implementation() {
  // Created on first use, so a registration made during static initialisation elsewhere finds it
  // ready.
  static Implementation state;
  return state;
}

}  // namespace

Question Question::noul(std::string instructions, std::string name) {
  return Question{.kind = Kind::NOUL, .instructions = std::move(instructions), .options = {}, .name = std::move(name)};
}

Question Question::choice(std::string instructions, std::vector<std::string> options, std::string name) {
  return Question{.kind = Kind::CHOICE, .instructions = std::move(instructions), .options = std::move(options), .name = std::move(name)};
}

Question Question::score(std::string instructions, std::vector<std::string> levels, std::string name) {
  // The levels share the options field with choice, and kind tells the two apart.
  return Question{.kind = Kind::SCORE, .instructions = std::move(instructions), .options = std::move(levels), .name = std::move(name)};
}

void register_vodizo_implementation(DeciderFactory factory) {
  auto& state = implementation();
  std::lock_guard lock(state.mutex);
  state.factory = std::move(factory);
  // The package table knows "vodizo" as a part registered at run time, not by a build option.
  if (state.factory) zintra_core::utils::register_optional_package("vodizo", "");
}

DeciderFactory vodizo_implementation() {
  auto& state = implementation();
  std::lock_guard lock(state.mutex);
  // The copy is made under the lock, so the caller can run it after the lock is released. It is
  // empty when nothing was registered.
  return state.factory;
}

}  // namespace zintra_clients::vodizo
