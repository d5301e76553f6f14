#pragma once
// The parts of one prepared content, for providers whose input is a list of parts (vLLM's
// message content, Voyage's multimodal input).
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_ridizirad/em_invoker/em_invoker.hpp"

namespace zintra_ridizirad::em_invoker {

// `parse` (the invoker's parse_content) of each member of a tuple, in order, or a list of the one
// item's.
template <class Parse>
zintra_core::Json content_parts(const EMContent& content, Parse&& parse) {
  zintra_core::Json parts = zintra_core::Json::array();
  if (const auto* members = std::get_if<std::vector<EMContentItem>>(&content)) {
    for (const auto& member : *members) parts.push_back(parse(member));
  } else if (const auto* text = std::get_if<std::string>(&content)) {
    parts.push_back(parse(EMContentItem(*text)));
  } else {
    parts.push_back(parse(EMContentItem(std::get<std::shared_ptr<schema::Attachment>>(content))));
  }
  return parts;
}

}  // namespace zintra_ridizirad::em_invoker
