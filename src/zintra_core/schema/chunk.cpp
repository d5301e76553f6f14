/*
 * Builds, reads, writes and prints a chunk of JSON content with an id, a metadata mapping and an
 * optional score. Construction and from_json both insist that metadata is an object. to_json turns
 * binary values into text, so binary content comes back from a round trip as a string.
 */
#include "zintra_core/schema/chunk.hpp"

#include "json_mode.hpp"
#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_core/text/pyfmt.hpp"
#include "zintra_core/types/record.hpp"
#include "zintra_core/utils/uuid.hpp"

namespace zintra_core::schema {
Chunk::Chunk() : id(utils::uuid4()), content(""), metadata(Json::object()) {}

Chunk::Chunk(Json content_) : Chunk(std::move(content_), Json::object()) {}

Chunk::Chunk(Json content_, Json metadata_, std::optional<double> score_)
    : id(utils::uuid4()), content(std::move(content_)), metadata(std::move(metadata_)), score(score_) {
  // Checked on the member, because the parameter has already been moved from.
  if (!metadata.is_object()) throw ValueError("Chunk metadata must be a mapping");
}

Chunk Chunk::from_json(const Json& data) {
  if (!data.is_object()) types::raise_validation_error("Chunk", "", "model_type", "Input should be a valid dictionary or instance of Chunk", data);
  RecordReader r(data, "Chunk", RecordReader::Extra::ignore);
  Chunk chunk;
  // Without an id in the data the chunk keeps the UUID its default constructor generated, so
  // reading the same data twice gives different ids.
  if (r.has("id")) chunk.id = r.required<std::string>("id");
  chunk.content = r.required<Json>("content");
  chunk.metadata = r.optional<Json>("metadata", Json::object());
  r.check(chunk.metadata.is_object(), "metadata", "dict_type", "Input should be a valid dictionary");
  chunk.score = r.optional<std::optional<double>>("score", std::nullopt);
  r.finish();
  return chunk;
}

Json Chunk::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["content"] = detail::json_mode(content);
  out["metadata"] = detail::json_mode(metadata);
  out["score"] = score ? Json(*score) : Json(nullptr);
  return out;
}

std::string Chunk::repr() const {
  std::string content_text;
  // Binary content is printed as a bytes literal; the view borrows the stored bytes and is used
  // before content can change.
  if (content.is_binary()) {
    const auto& bytes = content.get_binary();
    content_text = pyfmt::bytes_repr(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } else {
    content_text = pyfmt::repr(content);
  }
  return "Chunk(id=" + pyfmt::repr(std::string_view(id)) + ", content=" + content_text +
         ", metadata=" + pyfmt::repr(metadata) +
         ", score=" + (score ? pyfmt::float_repr(*score) : std::string("None")) + ")";
}

}  // namespace zintra_core::schema
