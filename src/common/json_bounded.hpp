// Reading JSON text that a hostile client may have written: time and memory
// in proportion to the text, and limits on nesting and on the number of
// values. The result is the same value Json::parse gives for text within the
// limits.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace kalvreth {

struct JsonLimits {
  // Containers inside containers, the outermost one included.
  std::size_t max_depth = 64;
  // Every value counts: containers, their members and elements, scalars.
  std::size_t max_values = std::size_t(1) << 18;
};

// One JSON value from `text` (strict: nothing but white space may follow it).
// Errors: the JSON reader's own message for text that is not JSON, or
// "nested deeper than N levels", or "more than N values". As with
// Json::parse, a key given twice keeps the place of its first occurrence and
// the value of its last.
//
// Json::parse itself is not linear here: an object's keys are kept in order
// in a vector that each new key is searched through, and the callback form
// scans the whole parent container after every object or array it closes.
// An argument with a long array of objects took many seconds.
Result<Json> parse_json_bounded(std::string_view text, const JsonLimits& limits = {});

}  // namespace kalvreth
