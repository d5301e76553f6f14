// libFuzzer target for the YAML loader (build and run with fuzz/run.sh).
//
// Any text either loads or fails with one of the loader's error kinds (a YAMLError, or the Python
// kinds its constructors keep); printing a loaded value stays inside its bounds. Sanitizers catch
// the rest: reads out of bounds, leaks of self-referencing values, undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zintra_ridizirad/yaml/yaml.hpp"

using namespace zintra_ridizirad::yaml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const RenderLimits limits{.max_depth = 64, .max_bytes = 1u << 16};
  try {
    const Value value = safe_load(text, LoadLimits{.max_depth = 128, .max_merged_entries = 10'000});
    for (const auto& print : {&Value::str, &Value::repr}) {
      try {
        if ((value.*print)(limits).size() > limits.max_bytes) std::abort();
      } catch (const LimitError&) {
      } catch (const zintra_core::exceptions::ValueError&) {  // an int past 4300 digits
      }
    }
  } catch (const zintra_core::exceptions::Exception&) {
    // YAMLError, and ValueError, KeyError, TypeError, AttributeError, IndexError, OverflowError
  }
  return 0;
}
