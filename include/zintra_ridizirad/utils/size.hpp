#pragma once
// The size of a value, measured by its serialized form rather than its memory footprint.
#include "zintra_core/json.hpp"

namespace zintra_ridizirad::utils {

// Size units; each value is the power of 1024 that one unit holds.
enum class SizeUnit : int { BYTES = 0, KB = 1, MB = 2, GB = 3 };

// The serialized size of `value` in `unit`, unrounded: the byte length of its compact JSON text
// with every binary value (attachment data) counted by its byte length instead of its text form.
// RidiziradValueError ("Failed to measure the size of the object. ...") with the serialization
// failure as cause when `value` cannot be serialized (a text that is not UTF-8); ValueError for a
// unit that is no SizeUnit.
double get_size(const zintra_core::Json& value, SizeUnit unit = SizeUnit::BYTES);

}  // namespace zintra_ridizirad::utils
