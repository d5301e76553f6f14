#pragma once
// The VodIzo decision library as this project sees it: a narrow interface standing for a library
// that runs inside the host process against an OpenAI-compatible vLLM server.
//
// The library itself is not part of this project (it cannot be had here); an application that has
// it registers an implementation once, and VodIzoDMInvoker builds its decider through it:
//
//   zintra_clients::vodizo::register_vodizo_implementation(
//       [](const Json& backend_config, const Json& decider_kwargs) { return make_my_decider(...); });
//
// Until an implementation registers, the optional package "vodizo" is missing and building a
// VodIzo invoker raises ImportError. Prompt rendering, label readout, marginalisation over option
// permutations and calibration are the implementation's.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zintra_core/json.hpp"

namespace zintra_clients::vodizo {

// One library question. `options` holds a choice question's option texts or a score question's
// level texts, in order; a noul question has none.
struct Question {
  enum class Kind { NOUL, CHOICE, SCORE };

  Kind kind = Kind::NOUL;
  std::string instructions;
  std::vector<std::string> options;
  std::string name;

  static Question noul(std::string instructions, std::string name);
  static Question choice(std::string instructions, std::vector<std::string> options, std::string name);
  static Question score(std::string instructions, std::vector<std::string> levels, std::string name);

  bool operator==(const Question&) const = default;
};

// A decider over one backend. It may keep state from one decision to the next, so its user never
// enters it twice at once.
class Decider {
 public:
  virtual ~Decider() = default;
  // Blocking. `state` is the decision state (a text, or mappings and sequences of plain values);
  // `kwargs` are the call's keyword arguments (a mapping, possibly empty). Returns
  // {"decisions": [{"p_true", "probs", "confidence", "value"}, ...], "level"?}: one decision per
  // question, in the order given. Failures (connection, server, timeout) are thrown.
  virtual zintra_core::Json decide(const zintra_core::Json& state, const std::vector<Question>& questions,
                                   const zintra_core::Json& kwargs) = 0;
};

// Builds a decider from the backend configuration ({"base_url", "model", "api_key", ...}) and the
// decider's keyword arguments (a mapping, possibly empty).
using DeciderFactory =
    std::function<std::unique_ptr<Decider>(const zintra_core::Json& backend_config, const zintra_core::Json& decider_kwargs)>;

// Makes `factory` the process's implementation (replacing any earlier one) and marks the optional
// package "vodizo" present. An empty factory removes the implementation (building an invoker then
// fails as before one registered).
void register_vodizo_implementation(DeciderFactory factory);

// The registered implementation; empty when none is.
DeciderFactory vodizo_implementation();

}  // namespace zintra_clients::vodizo
