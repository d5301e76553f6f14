#pragma once
// Which attachment fields are rendered as prompt text next to the attachment, and where.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/schema/context_config.hpp"
#include "zintra_core/types/str_enum.hpp"

namespace zintra_ridizirad::schema {

#define ZINTRA_CONTEXT_PLACEMENT_MEMBERS(X) X(BEFORE, "before") X(AFTER, "after")
ZINTRA_STR_ENUM(ContextPlacement, ZINTRA_CONTEXT_PLACEMENT_MEMBERS)
#undef ZINTRA_CONTEXT_PLACEMENT_MEMBERS

// The attachment fields that can be rendered: "filename", "mime_type", "url", "metadata".
using ContextField = std::string;
inline constexpr std::string_view CONTEXT_FIELDS[] = {"filename", "mime_type", "url", "metadata"};

// The template chosen when fields are given and no template is.
inline constexpr std::string_view DEFAULT_CONTEXT_TEMPLATE = "Attachment context:\n{context_json}";

struct AttachmentContextConfig : zintra_core::schema::ContextConfig {
  ContextPlacement context_placement = ContextPlacement::AFTER;

  AttachmentContextConfig() { fields = {"metadata"}; }

  // Validates `fields` (each one of CONTEXT_FIELDS); ValidationError otherwise.
  void validate() const;
  static AttachmentContextConfig from_json(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
};

// Arguments of Attachment::configure_context.
struct ConfigureContextArgs {
  std::string placement = "after";  // "before" or "after"
  std::optional<std::vector<ContextField>> fields;
  std::optional<std::vector<std::string>> metadata_keys;
  std::optional<std::string> template_;
};

}  // namespace zintra_ridizirad::schema
