// The page files embedded in the program as Brotli streams, decoded when the window asks for one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quellmar::shell {

struct Asset {
  std::string_view key;  // "/index.html"
  const unsigned char* brotli;
  std::size_t size;
};

struct AssetTable {
  const Asset* assets = nullptr;
  std::size_t count = 0;

  const Asset* find(std::string_view key) const;
};

// The decoded bytes, or nothing when the stream is damaged.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size);

// "text/html; charset=utf-8" and the like, from the file name.
std::string mime_type(std::string_view key);

}  // namespace quellmar::shell
