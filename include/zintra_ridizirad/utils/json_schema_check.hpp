#pragma once
// Checks a JSON schema against the JSON Schema Draft 2020-12 meta-schema, the way Python's
// jsonschema does with `Draft202012Validator.check_schema`: the schema is validated against the
// meta-schema documents (kept as data in the library) and the first error found is raised, with
// jsonschema's own message text ("5 is not of type 'object', 'boolean'").
//
// Like `check_schema`, no format is checked ("format": "uri", "regex" are annotations only), and
// the keywords of the schema itself are not evaluated beyond what the meta-schema asks.
#include <optional>
#include <string>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/json.hpp"

namespace zintra_ridizirad::utils {

// jsonschema's SchemaError: a schema that fails its meta-schema. Not a ValueError (Python's is a
// plain Exception); callers that need a library error wrap it.
class SchemaError : public virtual zintra_core::exceptions::Exception {
 public:
  explicit SchemaError(std::string message) { set_message(std::move(message)); }
  ZINTRA_ERROR_CLASS_BODY(SchemaError, "SchemaError", zintra_core::exceptions::Exception)
};

// The message of the error that `Draft202012Validator.check_schema(schema)` raises, or nullopt
// when the schema is valid.
std::optional<std::string> draft202012_schema_error(const zintra_core::Json& schema);

// Raises `SchemaError` with that message when the schema fails the meta-schema.
void check_draft202012_schema(const zintra_core::Json& schema);

}  // namespace zintra_ridizirad::utils
