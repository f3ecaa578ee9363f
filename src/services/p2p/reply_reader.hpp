// Reads a friend's LIST or INFO reply (a JSON array of ModFile records)
// straight into records, without building the whole document first: nesting
// is limited, values of unknown keys are skipped without being kept, and
// memory grows only with what the records themselves hold.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "services/file_scanner.hpp"

namespace kalvreth::p2p::reply_reader {

// Nesting a reply may have. A record list needs three levels (the list, a
// record, its block list); the rest leaves room for values of keys that
// later versions may add.
inline constexpr std::size_t MAX_DEPTH = 16;
// Values a reply may hold that no record takes: values of keys that later
// versions may add, and values of the wrong type. Plenty for such keys; a
// reply padded out with them is refused long before its end.
inline constexpr std::size_t MAX_UNUSED_VALUES = 65'536;

// The records of `reply` (UTF-8, invalid sequences read as U+FFFD). Errors,
// as the whole-document reader gave them: the JSON reader's own message for
// text that is not JSON (an empty reply included), "invalid ModFile list:
// expected an array, found {}" and "item {}: invalid ModFile: ..." for JSON
// of the wrong shape. Reading stops at the first record that does not fit,
// so a syntax error after it is not seen (the whole-document reader reported
// that one instead). New: "[P2P] Reply nested deeper than 16 levels" and
// "[P2P] Reply holds more than 65536 values that no record uses".
Result<std::vector<file_scanner::ModFile>> read_mod_files(std::string_view reply);

}  // namespace kalvreth::p2p::reply_reader
