/*
 * Measures a JSON value as the length of its serialised text plus the raw length of its binary
 * parts, scaled by a power of 1024. The value is first copied with the binary parts taken out and
 * counted, then the copy is dumped. A JSON error on the way is rethrown as the library's own value
 * error with the cause attached.
 */
#include "zintra_ridizirad/utils/size.hpp"

#include <cmath>
#include <cstdint>
#include <exception>
#include <string>

#include "zintra_core/exceptions/exceptions.hpp"
#include "zintra_ridizirad/exceptions/exceptions.hpp"

namespace zintra_ridizirad::utils {

namespace {

// Replaces binary values by null and adds up their byte lengths.
zintra_core::Json without_binary(const zintra_core::Json& value, std::uint64_t& binary_bytes) {
  if (value.is_binary()) {
    // Counting raw bytes avoids the much longer text a dump would spell out, one number per byte.
    binary_bytes += value.get_binary().size();
    return nullptr;
  }
  if (value.is_object()) {
    zintra_core::Json out = zintra_core::Json::object();
    for (const auto& [key, item] : value.items()) out[key] = without_binary(item, binary_bytes);
    return out;
  }
  if (value.is_array()) {
    zintra_core::Json out = zintra_core::Json::array();
    for (const auto& item : value) out.push_back(without_binary(item, binary_bytes));
    return out;
  }
  return value;
}

}  // namespace

double get_size(const zintra_core::Json& value, SizeUnit unit) {
  const int power = static_cast<int>(unit);
  // An enum can hold a cast value outside its named ones, so the range is checked before it
  // becomes an exponent.
  if (power < 0 || power > 3)
    throw zintra_core::ValueError(std::to_string(power) + " is not a valid SizeUnit");
  std::uint64_t length = 0;
  try {
    std::uint64_t binary_bytes = 0;
    zintra_core::Json plain = without_binary(value, binary_bytes);
    // The null left behind counts as well: {"a": <10 bytes>} dumps as the 10 characters {"a":null}
    // and measures 20.
    length = plain.dump().size() + binary_bytes;
  } catch (const zintra_core::Json::exception& e) {
    zintra_ridizirad::exceptions::RidiziradValueError error(
        "Failed to measure the size of the object. Make sure the object can be pickled, then retry.",
        {.error = std::make_exception_ptr(zintra_core::ValueError(e.what()))});
    error.set_cause(std::make_exception_ptr(zintra_core::ValueError(e.what())));
    throw error;
  }
  return static_cast<double>(length) / std::pow(1024.0, power);
}

}  // namespace zintra_ridizirad::utils
