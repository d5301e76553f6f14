#include "zintra_ridizirad/schema/content_policy/constraint.hpp"

#include "constraint_impl.hpp"

namespace zintra_ridizirad::schema::content_policy::detail {

const zintra_core::logging::Logger& constraint_logger() {
  static const zintra_core::logging::Logger logger =
      zintra_core::LoggerManager().get_logger("zintra_ridizirad.schema.content_policy.constraint");
  return logger;
}

void raise_after_validation_error(const std::string& title, const std::string& message,
                                  const zintra_core::Json& input) {
  // An after-validator's value error reaches the constructing caller as the record's validation
  // failure at the record's own location, as the record layer reports every other check.
  std::vector<zintra_core::types::ErrorDetail> errors;
  errors.push_back({zintra_core::Json::array(), "value_error", "Value error, " + message, input, true});
  throw zintra_core::ValidationError(title, std::move(errors));
}

}  // namespace zintra_ridizirad::schema::content_policy::detail
