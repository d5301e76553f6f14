#pragma once
// Keeps a model-name constant usable after its provider retired or replaced the model: every
// read gives the model string, the first read in the process also logs a warning naming the
// constant, its model string and the reason.
//
//   struct OpenAIEM {
//     static constexpr std::string_view MODULE = "zintra_ridizirad.model.em.openai_em";
//     ZINTRA_DEPRECATED_MODEL(OpenAIEM, TEXT_EMBEDDING_ADA_002,
//                             Deprecated::superseded("text-embedding-ada-002", "text-embedding-3-small"));
//   };
//   std::string model = OpenAIEM::TEXT_EMBEDDING_ADA_002;  // warns once
#include <chrono>
#include <string>
#include <string_view>

namespace zintra_ridizirad::model {

class Deprecated {
 public:
  Deprecated(std::string value, std::string reason);

  // Reason "Retired <Month> <DD>, <YYYY>." ("Retired August 01, 2026.").
  static Deprecated retired(std::string value, std::chrono::year_month_day retired_on);
  // Reason "Superseded by <replacement>.".
  static Deprecated superseded(std::string value, std::string replacement);
  // The same reason as superseded.
  static Deprecated preview(std::string value, std::string replacement);

  // Binds the descriptor to its constant: the qualified name "<Owner>.<ATTRIBUTE>" and the module
  // whose logger receives the warning.
  Deprecated bind(std::string_view owner, std::string_view attribute, std::string_view module) &&;

  // The model string; logs the warning on the first read of this constant's name.
  std::string_view get() const;
  operator std::string_view() const { return get(); }
  operator std::string() const { return std::string(get()); }

  const std::string& value() const noexcept { return value_; }
  const std::string& reason() const noexcept { return reason_; }
  // The qualified name; empty until bound (an unbound descriptor warns on every read).
  const std::string& name() const noexcept { return name_; }

  // Re-arms every deprecated constant: each warns again on its next read.
  static void reset_warnings();

 private:
  std::string value_;
  std::string reason_;
  std::string name_;
  std::string module_;
};

}  // namespace zintra_ridizirad::model

// Declares a deprecated constant NAME of class Owner (which defines MODULE).
#define ZINTRA_DEPRECATED_MODEL(Owner, NAME, ...) \
  static inline const ::zintra_ridizirad::model::Deprecated NAME = (__VA_ARGS__).bind(#Owner, #NAME, MODULE)
