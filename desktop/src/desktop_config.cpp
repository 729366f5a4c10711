/*
 * Builds the application configuration once at startup: the window, the content security policy,
 * the embedded page table and the window icon. The page files are copied from the generated table
 * into a static vector that the returned AssetTable points into. The icon is decoded from PNG into
 * packed 32x32 RGBA pixels. A bad icon makes the whole build throw.
 */
#include "desktop_config.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <stdexcept>

#include "embedded_file.h"
#include "settings.h"

namespace quellmar::desktop {

// Generated at build time: the page files (Brotli) and the icon (raw PNG).
const EmbeddedFile* page_table(std::size_t* count);
// Only the first icon entry is used; decode_icon ignores the count.
const EmbeddedFile* icon_table(std::size_t* count);

namespace {

// The icon must be exactly 32 by 32 pixels with 8 bits per sample; any other image is rejected.
constexpr int ICON_SIZE = 32;

shell::Icon decode_icon() {
  std::size_t count = 0;
  const EmbeddedFile* png = icon_table(&count);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png->data, png->size, &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  // The pixbuf belongs to the loader, so the loader is released only after the pixels have been
  // copied.
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The message is captured before the error is freed, because the throw below may need it.
  std::string why = error ? error->message : "no image";
  if (error) g_error_free(error);
  if (!pixbuf || gdk_pixbuf_get_width(pixbuf) != ICON_SIZE || gdk_pixbuf_get_height(pixbuf) != ICON_SIZE ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    g_object_unref(loader);
    throw std::runtime_error("application icon: " + why);
  }
  // Both branches yield one reference of our own, so a single unref below is enough: add_alpha
  // makes a new pixbuf and the other branch adds a reference.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  shell::Icon icon{ICON_SIZE, ICON_SIZE, std::vector<std::uint8_t>(ICON_SIZE * ICON_SIZE * 4)};
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  // Rows are copied one at a time because rowstride may pad each row; each copy takes 32 * 4 = 128
  // bytes, 4096 bytes in all.
  for (int row = 0; row < ICON_SIZE; ++row)
    std::memcpy(icon.rgba.data() + row * ICON_SIZE * 4, pixels + row * stride, ICON_SIZE * 4);
  g_object_unref(rgba);
  g_object_unref(loader);
  return icon;
}

}  // namespace

// The first "/" after "://" ends the origin. A string with no "://" or no path is returned whole.
std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  auto path = url.find('/', scheme_end + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

shell::AppConfig build_app_config() {
  static std::vector<shell::Asset> assets;
  // The vector is filled only on the first call. Its storage must not change afterwards because
  // config.assets points into it.
  if (assets.empty()) {
    std::size_t count = 0;
    const EmbeddedFile* files = page_table(&count);
    for (std::size_t i = 0; i < count; ++i) assets.push_back({files[i].key, files[i].data, files[i].size});
  }

  shell::WindowConfig main;
  main.label = "main";
  main.start_page = "index.html";
  main.title = "quellmar";
  main.width = 380;
  main.height = 580;
  main.centred = true;
  main.resizable = false;
  main.after_load_script = desktop_settings().page_test_script;

  shell::AppConfig config;
  config.product_name = "quellmar";
  config.version = "0.1.0";
  config.identifier = QUELLMAR_APP_IDENTIFIER;
  config.package_name = "quellmar-desktop";
  config.package_description = "quellmar for Windows — system-tray VPN client";
  config.windows.push_back(std::move(main));
  // connect-src allows only the API's origin, so the page may fetch from there and from nowhere
  // else.
  config.content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src " +
                                   origin_of(desktop_settings().api_base);
  config.default_window_icon = decode_icon();
  config.assets = shell::AssetTable{assets.data(), assets.size()};
  return config;
}

}  // namespace quellmar::desktop
