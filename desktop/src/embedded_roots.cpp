/*
 * Serves the PEM root text as a view over the first entry of the table generated at build time,
 * copying nothing.
 */
#include "embedded_roots.h"

#include "embedded_file.h"

namespace quellmar::desktop {

const EmbeddedFile* root_table(std::size_t* count);

std::string_view embedded_roots() {
  std::size_t count = 0;
  const EmbeddedFile* files = root_table(&count);
  return {reinterpret_cast<const char*>(files[0].data), files[0].size};
}

}  // namespace quellmar::desktop
