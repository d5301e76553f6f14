#pragma once
// Reading a Google Sheets worksheet as catalog records.
#include <string>
#include <vector>

#include "zintra_ridizirad/catalog/value.hpp"

namespace zintra_ridizirad::catalog {

// The rows of the worksheet whose gid is `worksheet_id`, as records keyed by its first row.
std::vector<Record> load_gsheets(const std::string& client_email, const std::string& private_key,
                                 const std::string& sheet_id, const std::string& worksheet_id);

}  // namespace zintra_ridizirad::catalog
