// Windows layer: the standard handles directly, not the C runtime's descriptors, whose text mode
// would turn every line feed into CR LF. A console takes the text as UTF-16, so non-ASCII text (the
// usage line's dash) shows whatever the console's code page; files and pipes get the UTF-8 bytes.
#include <windows.h>

#include <limits>
#include <string>

#include "rt/console.h"
#include "rt/wide_text.h"

namespace quellmar::rt {

namespace {

HANDLE handle(StdStream stream) {
  return ::GetStdHandle(stream == StdStream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

constexpr DWORD MAX_CHUNK = std::numeric_limits<DWORD>::max() / 4;

void write_console(HANDLE h, std::string_view text) {
  auto wide = utf8_to_wide_lossy(text);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    DWORD written = 0;
    DWORD chunk = rest.size() > MAX_CHUNK ? MAX_CHUNK : static_cast<DWORD>(rest.size());
    if (!::WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return;
    rest.remove_prefix(written);
  }
}

void write_file(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    DWORD chunk = text.size() > MAX_CHUNK ? MAX_CHUNK : static_cast<DWORD>(text.size());
    if (!::WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

}  // namespace

void write_std(StdStream stream, std::string_view text) noexcept {
  HANDLE h = handle(stream);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  try {
    if (is_console(h)) {
      write_console(h, text);
    } else {
      write_file(h, text);
    }
  } catch (...) {
    // Out of memory for the UTF-16 copy: the text is dropped, as on a failing stream.
  }
}

bool is_terminal(StdStream stream) noexcept {
  HANDLE h = handle(stream);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return false;
  // Escape codes are shown as colours only with virtual terminal processing (Windows 10 and later).
  if (!(mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING))
    ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return true;
}

// A write to a pipe whose reader has gone already fails with an error here; there is no signal.
void survive_closed_std_streams() noexcept {}

}  // namespace quellmar::rt
