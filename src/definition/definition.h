// The built-in application definition: everything the window shell needs to run the program, fixed
// when the program is built. Built once per process, on a thread of its own (app::run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace definition {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;

  [[nodiscard]] std::string text() const;
};

struct ProductSettings {
  std::string product_name;  // "Quorvel Print"
  std::string version;       // "0.1.7"
  std::string identifier;    // "com.quorvel.print"; names the per-user data directory
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowOptions {
  std::string label;  // "main"
  std::string page;   // "index.html"
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool drag_drop_enabled = true;  // the shell's own handling of dropped files
  bool zoom_hotkeys = false;
  bool incognito = false;
  std::optional<bool> devtools;  // unset: the shell decides by the kind of build
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the update feed
  std::string pubkey;                  // Base64 of a minisign public key file, or the placeholder
  std::string windows_install_mode;    // "passive"
};

// One embedded file: a complete Brotli stream and the size it decompresses to.
struct Asset {
  std::string_view path;  // "/index.html", "/assets/index-<hash>.js", ...
  std::span<const std::uint8_t> brotli;
  std::size_t served_size = 0;
  std::string_view content_type;
};

struct AssetSet {
  std::span<const Asset> table;
  std::vector<std::string> script_hashes;  // "'sha256-<Base64>'" of each served script

  [[nodiscard]] const Asset* find(std::string_view path) const;
};

struct Icon {
  std::span<const std::uint8_t> png;  // 512x512 RGBA
};

// Which of the shell's own services the page of `origin` in window `window` may call.
struct AccessGrant {
  std::string window;                            // "main"
  std::string origin;                            // "quorvel://app"
  std::vector<std::string> services;             // bridge names, e.g. "app|version", "opener|open_url"
  std::vector<std::string> opener_url_patterns;  // "mailto:*", "tel:*", "http://*", "https://*"

  [[nodiscard]] bool allows(std::string_view window_label, std::string_view page_origin,
                            std::string_view service) const;
  [[nodiscard]] bool opener_allows(std::string_view url) const;
};

struct Definition {
  ProductSettings product;
  PackageInfo package;
  WindowOptions window;
  UpdaterSettings updater;
  AssetSet assets;
  Icon icon;
  AccessGrant grant;
  std::string bundle_type;  // "deb" on Linux, "nsis" on Windows
  std::string dev_url;      // development builds only
};

// The page's assets as the build embedded them (generated from web/dist).
AssetSet embedded_assets();

// The window icon, packaging/icon.svg drawn at 512x512 RGBA by the build.
extern const std::string_view embedded_icon_png;

// Assembles the definition; runs on the definition thread.
Definition build(AssetSet assets);

}  // namespace definition
