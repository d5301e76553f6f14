#include "zintra_ridizirad/catalog/gsheets.hpp"

#include "zintra_ridizirad/catalog/catalog.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::catalog {

// The Sheets API client comes with the loader's own change; until then the seam refuses.
std::vector<Record> load_gsheets(const std::string&, const std::string&, const std::string&, const std::string&) {
  throw exceptions::RidiziradNotImplementedError("Loading catalogs from Google Sheets is not available yet.");
}

GsheetsLoader default_gsheets_loader() { return &load_gsheets; }

}  // namespace zintra_ridizirad::catalog
