#pragma once
// The block a streaming invoker is currently gathering. When a delta of another kind arrives (or
// the stream ends) the invoker flushes the gathered content into the output, resets the flushed
// fields and emits the block's end event.
#include <string>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/schema/chunk.hpp"

namespace zintra_ridizirad::schema {

// The kinds of content a buffer holds: plain text constants, compared as text.
struct StreamBufferType {
  static constexpr const char* CITATION = "citation";
  static constexpr const char* TEXT = "text";
  static constexpr const char* THINKING = "thinking";
  static constexpr const char* TOOL_CALL = "tool_call";
};

struct StreamBuffer {
  std::string id;    // the id shared by the block's start, content and end events
  std::string type;  // a StreamBufferType value, or empty before the first block; not checked
  std::string text;
  std::string thinking;
  zintra_core::Json tool_call = zintra_core::json_object();  // in the provider's delta shape
  std::vector<zintra_core::schema::Chunk> citations;

  zintra_core::Json to_json() const;
  std::string repr() const;
  bool operator==(const StreamBuffer&) const = default;
};

}  // namespace zintra_ridizirad::schema
