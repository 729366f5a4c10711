// The application configuration our webview layer runs a program with: fixed when the program is
// built, assembled once at start, afterwards only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "assets.h"

namespace quellmar::shell {

struct WindowConfig {
  std::string label;
  std::string start_page;  // key in the asset table, without the leading slash
  std::string title;
  int width = 800;
  int height = 600;
  bool centred = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
  bool private_profile = false;
  // Evaluated once the start page has loaded; empty in the shipped program (only test builds set it).
  std::string after_load_script;
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, 4 bytes a pixel: red, green, blue, alpha
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  Icon default_window_icon;
  AssetTable assets;
};

}  // namespace quellmar::shell
