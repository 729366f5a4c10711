// The bridge carries JSON values nested at most MAX_JSON_NESTING levels deep, both ways: copying or
// writing out a value nests one call per level, so a deeper one would overflow the stack of whoever
// handles it next. Deeper text is refused before it is parsed.
#pragma once

#include <string_view>

namespace quellmar::shell {

constexpr int MAX_JSON_NESTING = 128;

// Whether `text` opens more than MAX_JSON_NESTING arrays or objects inside each other; brackets in
// strings do not count.
bool json_nesting_exceeds(std::string_view text);

}  // namespace quellmar::shell
