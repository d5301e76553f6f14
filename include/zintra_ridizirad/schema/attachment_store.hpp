#pragma once
// A provider-side store of attachments (a data store), named by the data-store operations and
// the data-store native tool.
#include <string>
#include <vector>

#include "zintra_core/json.hpp"
#include "zintra_core/types/out_of_line.hpp"

namespace zintra_ridizirad::schema {

struct AttachmentStore {
  std::string id;        // identifier of the store at the provider
  std::string provider;  // the provider that manages it
  zintra_core::ObjectJson metadata;  // {} unless given

  // ValidationError for a missing id or provider or a wrong type.
  static AttachmentStore from_json(const zintra_core::Json& data);
  zintra_core::Json to_json() const;
  // "AttachmentStore(id='vs_1', provider='openai', metadata={})"; str() gives the same.
  std::string repr() const;
  std::string str() const { return repr(); }
  bool operator==(const AttachmentStore&) const = default;
};

// A list of stores as an invoker's options hold it: the standard vector, with its copy, move and
// destruction compiled in attachment.cpp (zintra_core/types/out_of_line.hpp), so that a program
// that builds the options compiles neither the stores' destruction nor a JSON value's.
using AttachmentStoreList = zintra_core::OutOfLineVector<AttachmentStore>;

}  // namespace zintra_ridizirad::schema
