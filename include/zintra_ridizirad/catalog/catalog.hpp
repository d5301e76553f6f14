#pragma once
// The base of every catalog: named, ready-built components of one type, loaded once from a table
// (a Google Sheets worksheet, a CSV file or records given in memory), one component per record.
//
//   class ToolCatalog : public BaseCatalog<ToolCatalog, std::shared_ptr<Tool>> {
//    public:
//     static std::pair<std::string, std::shared_ptr<Tool>> init_component(const Record& data,
//                                                                       const ObjectRegistry* objects);
//   };
//   auto catalog = ToolCatalog::from_csv("tools.csv");
//   auto tool = catalog.get("search");  // AttributeError when there is none
//
// A concrete catalog names itself as `Derived` and supplies the static `init_component`; it may
// replace `build_catalog` (found through `Derived`, so every loader ends in the derived one). A
// catalog without `init_component` does not compile, which stands for Python's abstract-class
// failures.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zintra_ridizirad/catalog/csv.hpp"
#include "zintra_ridizirad/catalog/value.hpp"

namespace zintra_ridizirad::catalog {

// Reads a worksheet's rows as records: client email, private key, sheet id, worksheet id (the
// sheet's gid), in that order.
using GsheetsLoader = std::function<std::vector<Record>(const std::string& client_email, const std::string& private_key,
                                                        const std::string& sheet_id, const std::string& worksheet_id)>;

// The Google Sheets loader (catalog/gsheets.hpp) as a GsheetsLoader.
GsheetsLoader default_gsheets_loader();

// Name to component in insertion order, with a hash index: catalogs may hold thousands of
// entries. A replaced name keeps its first place.
template <class T>
class ComponentMap {
 public:
  using value_type = std::pair<std::string, T>;

  void insert_or_assign(std::string name, T component) {
    auto found = index_.find(name);
    if (found != index_.end()) {
      entries_[found->second].second = std::move(component);
      return;
    }
    index_.emplace(name, entries_.size());
    entries_.emplace_back(std::move(name), std::move(component));
  }
  const T* find(std::string_view name) const {
    auto found = index_.find(std::string(name));
    return found == index_.end() ? nullptr : &entries_[found->second].second;
  }
  T* find(std::string_view name) {
    auto found = index_.find(std::string(name));
    return found == index_.end() ? nullptr : &entries_[found->second].second;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  auto begin() noexcept { return entries_.begin(); }
  auto end() noexcept { return entries_.end(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
  }

 private:
  std::vector<value_type> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The record rules every catalog shares; BaseCatalog exposes them as its statics.
namespace record_rules {

// The text cell: "" when the cell is absent, prints as "nan" (NaN and the text "nan") or is
// false (null, "", 0, 0.0, false, an empty mapping or list); otherwise the value unchanged.
Value extract_string_data(const Record& data, std::string_view key);
// The mapping cell: a mapping is copied; text is read as JSON (strict), text that is not JSON
// gives {} with a warning naming the record and the column (never the content); a value that is
// neither raises TypeError "the JSON object must be str, bytes or bytearray, not int".
Value extract_dict_data(const Record& data, std::string_view key);
// RidiziradValueError naming every missing required column (in the order given); otherwise a
// warning naming the columns outside both lists (in the record's order).
void validate_columns(const Record& data, std::span<const std::string_view> required_columns = {},
                      std::span<const std::string_view> optional_columns = {});
// The pair (client email, private key): read from the key file when a path is given (the two
// arguments are then ignored), else the two arguments, both required.
std::pair<std::string, std::string> get_gsheets_credentials(const std::optional<std::string>& credential_file_path,
                                                            const std::optional<std::string>& client_email,
                                                            const std::optional<std::string>& private_key);
// A component's name from its text cell: text as it is, anything else printed as Python prints
// it (a CSV name cell of 5 gives "5", of 5.0 gives "5.0").
std::string name_of(const Value& cell);
// AttributeError "The catalog has no 'x' component. ...", caused by KeyError('x').
[[noreturn]] void raise_missing_component(std::string_view name);

}  // namespace record_rules

template <class Derived, class T>
class BaseCatalog {
 public:
  using Component = T;

  static Derived from_gsheets(const std::string& sheet_id, const std::string& worksheet_id = "0",
                              const std::optional<std::string>& credential_file_path = std::nullopt,
                              const std::optional<std::string>& client_email = std::nullopt,
                              const std::optional<std::string>& private_key = std::nullopt,
                              const ObjectRegistry* objects = nullptr,
                              const GsheetsLoader& loader = default_gsheets_loader()) {
    auto [email, key] = get_gsheets_credentials(credential_file_path, client_email, private_key);
    auto rows = loader(email, key, sheet_id, worksheet_id);
    return Derived::build_catalog(rows, objects);
  }

  static Derived from_csv(const std::filesystem::path& csv_path, const ObjectRegistry* objects = nullptr) {
    auto records = read_csv_records(csv_path);
    return Derived::build_catalog(records, objects);
  }

  static Derived from_records(const std::vector<Record>& records, const ObjectRegistry* objects = nullptr) {
    return Derived::build_catalog(records, objects);
  }

  // Builds every record in order; the last record of a name wins, in the first one's place. The
  // first failure ends the build.
  static Derived build_catalog(const std::vector<Record>& data_list, const ObjectRegistry* objects = nullptr) {
    Derived catalog;
    for (const auto& data : data_list) {
      auto [name, component] = Derived::init_component(data, objects);
      catalog.components_.insert_or_assign(std::move(name), std::move(component));
    }
    return catalog;
  }

  // The component of that name, or AttributeError. Unlike an attribute lookup, every name is
  // found here, "components" and "from_csv" included.
  const T& get(std::string_view name) const {
    if (const T* found = components_.find(name)) return *found;
    record_rules::raise_missing_component(name);
  }
  T& get(std::string_view name) {
    if (T* found = components_.find(name)) return *found;
    record_rules::raise_missing_component(name);
  }
  bool contains(std::string_view name) const { return components_.contains(name); }
  const ComponentMap<T>& components() const noexcept { return components_; }

  static Value extract_string_data(const Record& data, std::string_view key) {
    return record_rules::extract_string_data(data, key);
  }
  static Value extract_dict_data(const Record& data, std::string_view key) {
    return record_rules::extract_dict_data(data, key);
  }
  static void validate_columns(const Record& data, std::span<const std::string_view> required_columns = {},
                               std::span<const std::string_view> optional_columns = {}) {
    record_rules::validate_columns(data, required_columns, optional_columns);
  }
  static std::pair<std::string, std::string> get_gsheets_credentials(
      const std::optional<std::string>& credential_file_path, const std::optional<std::string>& client_email,
      const std::optional<std::string>& private_key) {
    return record_rules::get_gsheets_credentials(credential_file_path, client_email, private_key);
  }

 protected:
  ComponentMap<T> components_;
};

}  // namespace zintra_ridizirad::catalog
