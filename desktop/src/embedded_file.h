// One file embedded into the program at build time (see tools/embed_gen.cpp).
#pragma once

#include <cstddef>

namespace quellmar::desktop {

struct EmbeddedFile {
  const char* key;
  const unsigned char* data;
  std::size_t size;
};

}  // namespace quellmar::desktop
