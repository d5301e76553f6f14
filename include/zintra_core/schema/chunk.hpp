#pragma once
// A retrieved or cited piece of content (citations of model outputs are chunks).
#include <optional>
#include <string>

#include "zintra_core/json.hpp"

namespace zintra_core::schema {

struct Chunk {
  std::string id;                 // a new UUID (version 4) text unless given
  // Any value: text usually, binary for bytes; "" from Chunk(). No initializer here: the text
  // literal made every unit compile Json's construction from a string.
  Json content;
  Json metadata;                  // a mapping ({} from the constructors)
  std::optional<double> score;    // relevance, when the source gives one

  Chunk();
  // Refuses a `metadata` that is not a mapping (ValueError).
  explicit Chunk(Json content);  // an empty `metadata`
  explicit Chunk(Json content, Json metadata, std::optional<double> score = std::nullopt);

  // From a mapping with "content" (required), "metadata", "score" and "id"; ValidationError on
  // wrong types. Unknown keys are ignored.
  static Chunk from_json(const Json& data);
  // JSON-mode dump: keys id, content, metadata, score; binary content as text (UTF-8) or base64.
  Json to_json() const;
  // "Chunk(id='...', content='...', metadata={...}, score=None)".
  std::string repr() const;

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

}  // namespace zintra_core::schema

namespace zintra_core {
using schema::Chunk;
}
