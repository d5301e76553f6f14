/*
 * Compiles the key extractor pattern on the first call and hands out that same object afterwards.
 */
#include "zintra_ridizirad/constants.hpp"

#include "zintra_ridizirad/utils/regex.hpp"

namespace zintra_ridizirad::constants {

const utils::Regex& KEY_EXTRACTOR_REGEX() {
  static const utils::Regex pattern(KEY_EXTRACTOR_PATTERN);
  return pattern;
}

}  // namespace zintra_ridizirad::constants
