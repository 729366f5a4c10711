#include "json_nesting.h"

namespace quellmar::shell {

// A single pass tracks depth outside strings only. A backslash inside a string skips the next
// character, so \" does not close it. The 129th open bracket returns true at once.
bool json_nesting_exceeds(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_NESTING) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace quellmar::shell
