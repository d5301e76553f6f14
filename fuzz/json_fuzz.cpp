// libFuzzer target for the JSON readers (build and run with fuzz/run.sh).
//
// The strict reader either reads a text or refuses it with a ValueError (JSONDecodeError,
// UnicodeError, an integer past 4300 digits) or, past the nesting bound, a RuntimeError. The
// lenient reader refuses nothing but that nesting. Every value either gives is valid UTF-8 (its
// dump does not throw) and is read back by the strict reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zintra_core/text/json_loads.hpp"
#include "zintra_core/text/json_repair.hpp"

using namespace zintra_core;

namespace {

void check_value(const Json& value) {
  try {
    (void)text::json_loads(value.dump());
  } catch (...) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    check_value(text::json_loads(input));
  } catch (const exceptions::ValueError&) {
  } catch (const exceptions::RuntimeError&) {
  }
  try {
    check_value(text::json_repair_loads(input));
  } catch (const exceptions::RuntimeError&) {
  }
  return 0;
}
