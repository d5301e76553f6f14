// Private to the chat-completions invokers that read a stream's plain text chunks without a tree
// (scan_chat_text_chunk): the piece of text of such a chunk added to the text block.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zintra_core/concurrency/async.hpp"
#include "zintra_ridizirad/output_transformer/output_transformer_chain.hpp"
#include "zintra_ridizirad/schema/events.hpp"
#include "zintra_ridizirad/schema/stream_buffer.hpp"

namespace zintra_ridizirad::lm_invoker::detail {

using TextEvents = output_transformer::ContentEventSlot<schema::ResponseEvent>;

// The piece added once `open_text` (the invoker's switch to a text block) has opened the block.
template <class OpenText>
zintra_core::Task<void> add_after_opening(OpenText open_text, std::string piece, schema::StreamBuffer& buffer,
                                          output_transformer::OutputTransformerChain& streamer, TextEvents& events) {
  auto switching = open_text();
  co_await std::move(switching);
  buffer.text += piece;
  auto emission = streamer.emit_reused(events.next(buffer.id, piece));
  if (emission) co_await std::move(*emission);
}

// A plain text chunk's piece: the chunk marked as come, the piece appended to the text block (the
// block opened first through `open_text` when another is open) and its event handed over. What
// is left to await, if anything: most of a stream is pieces of the open block, whose events the
// chain takes at once, so they cost no coroutine. An empty piece adds nothing.
template <class OpenText>
std::optional<zintra_core::Task<void>> add_text_piece(std::string_view piece, schema::StreamBuffer& buffer,
                                                      output_transformer::OutputTransformerChain& streamer,
                                                      TextEvents& events, OpenText open_text) {
  streamer.mark_first_chunk();
  if (piece.empty()) return std::nullopt;
  if (buffer.type != schema::StreamBufferType::TEXT)
    return add_after_opening(std::move(open_text), std::string(piece), buffer, streamer, events);
  buffer.text += piece;
  return streamer.emit_reused(events.next(buffer.id, piece));
}

}  // namespace zintra_ridizirad::lm_invoker::detail
