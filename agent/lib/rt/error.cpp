/*
 * Builds and reads nested-exception chains: throw_with_cause nests a stored cause under a new
 * Error, error_chain rethrows each level to read its message and follow nested_ptr, and
 * format_error_report lays the chain out.
 */
#include "error.h"

#include <fmt/format.h>

namespace quellmar {

[[noreturn]] void throw_with_cause(std::string message, std::exception_ptr cause) {
  try {
    // Rethrowing makes the cause the handled exception, which throw_with_nested then captures.
    std::rethrow_exception(cause);
  } catch (...) {
    std::throw_with_nested(Error(std::move(message)));
  }
}

std::vector<std::string> error_chain(std::exception_ptr error) {
  std::vector<std::string> chain;
  while (error) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      chain.emplace_back(e.what());
      // Only a level that also derives from nested_exception continues the chain; a non-std
      // exception is recorded as "unknown error" and ends it.
      if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) next = nested->nested_ptr();
    } catch (...) {
      chain.emplace_back("unknown error");
    }
    error = next;
  }
  return chain;
}

namespace {

// Appends `text`, indenting every line after the first by `indent` blanks.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
    // A trailing line feed gets no indent after it.
    if (start < text.size()) out.append(indent);
  }
}

}  // namespace

std::string format_error_report(std::exception_ptr error) {
  auto chain = error_chain(error);
  std::string out = "Error: ";
  if (!chain.empty()) out += chain.front();
  if (chain.size() == 2) {
    out += "\n\nCaused by:\n    ";
    append_indented(out, chain[1], "    ");
  } else if (chain.size() > 2) {
    out += "\n\nCaused by:";
    for (size_t i = 1; i < chain.size(); ++i) {
      // Causes are numbered from 0 in five right-aligned columns, e.g. "    0: "; the seven-blank
      // indent lines continuation lines up after it.
      out += fmt::format("\n{:>5}: ", i - 1);
      append_indented(out, chain[i], "       ");
    }
  }
  out += '\n';
  return out;
}

}  // namespace quellmar
