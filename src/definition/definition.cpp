/*
 * Holds the program's compiled-in settings and assembles them into one Definition. The version
 * text is parsed at compile time, and build() takes its numbers for the package version while
 * keeping the text itself for the product. build() also takes the caller's AssetSet, the embedded
 * icon bytes and the fixed access grant. AssetSet::find and AccessGrant::allows are linear scans
 * over their lists. AccessGrant::opener_allows lowercases the URL's scheme and then tries each
 * allowed pattern through glob_matches.
 */
#include "definition/definition.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#ifndef QP_UPDATER_PUBKEY
// Used only when the build defines no QP_UPDATER_PUBKEY; the text goes unchanged into the updater
// settings' pubkey.
#define QP_UPDATER_PUBKEY "__QUORVEL_UPDATER_PUBKEY__"
#endif

namespace definition {
namespace {

constexpr std::string_view product_name = "Quorvel Print";
// Must stay major.minor.patch, because the static_assert below stops the build otherwise; build()
// uses both this text and its parsed numbers.
constexpr std::string_view version_text = "0.1.7";
constexpr std::string_view application_identifier = "com.quorvel.print";
constexpr std::string_view update_feed =
    "https://releases.quorvel.com/Admin/quorvel-desktop/raw/branch/main/downloads/latest.json";
constexpr std::string_view development_url = "http://localhost:5173";

// "major.minor.patch" of plain decimal numbers without leading zeros; anything else is not ours to ship.
constexpr std::optional<std::array<std::uint64_t, 3>> parse_release_version(std::string_view text) {
  // Each of the three parts must be a non-empty run of digits, and the parts are joined by single
  // dots. "0.1.7" gives {0, 1, 7}. "1.2" fails when the third part finds no dot, and "1.2.3x"
  // fails at the final size check.
  std::array<std::uint64_t, 3> parts{};
  std::size_t at = 0;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    if (index > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    std::size_t begin = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      parts[index] = parts[index] * 10 + static_cast<std::uint64_t>(text[at] - '0');
      ++at;
    }
    // at == begin rejects an empty part such as "1..2" before text[begin] is read. A lone "0"
    // passes, but "07" fails because a run of more than one digit may not start with 0.
    if (at == begin || (text[begin] == '0' && at - begin > 1)) return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  return parts;
}

// The version is parsed where it is written, so a bad one stops the build instead of the start-up.
constexpr auto release_version = parse_release_version(version_text);
static_assert(release_version.has_value(), "the product version must be major.minor.patch");

constexpr std::string_view bridge_origin = "quorvel://app";
constexpr std::string_view main_window = "main";

// The span points into the same bytes as `data` and copies nothing, so those bytes must outlive
// it.
std::span<const std::uint8_t> bytes_of(std::string_view data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

// A glob in which '*' stands for any run of characters, '/' included.
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::optional<std::size_t> star, star_text;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star) {
      p = *star + 1;
      t = ++*star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::string SemanticVersion::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build_metadata.empty()) out += "+" + build_metadata;
  return out;
}

const Asset* AssetSet::find(std::string_view path) const {
  // The path must match exactly, byte for byte. The first entry wins when paths repeat, and
  // nullptr means no asset has that path.
  auto found = std::ranges::find(table, path, &Asset::path);
  return found == table.end() ? nullptr : &*found;
}

bool AccessGrant::allows(std::string_view window_label, std::string_view page_origin, std::string_view service) const {
  // All three must match exactly and with case kept, so an empty services list refuses every call.
  return window_label == window && page_origin == origin && std::ranges::find(services, service) != services.end();
}

bool AccessGrant::opener_allows(std::string_view url) const {
  // Schemes are case-insensitive ("HTTPS://x" is an https URL); the rest is matched as written.
  std::string normalised(url);
  std::size_t colon = normalised.find(':');
  if (colon == std::string::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    char& c = normalised[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::ranges::any_of(opener_url_patterns,
                             [&](const std::string& pattern) { return glob_matches(pattern, normalised); });
}

Definition build(AssetSet assets) {
  // The static_assert guarantees release_version holds a value, so this dereference cannot fail.
  const auto& [major, minor, patch] = *release_version;
  // The designated initialisers must follow each struct's member order, or the build fails.
  return Definition{
      .product =
          {
              .product_name = std::string(product_name),
              .version = std::string(version_text),
              .identifier = std::string(application_identifier),
          },
      .package =
          {
              .name = std::string(product_name),
              .version = {.major = major, .minor = minor, .patch = patch, .pre_release = {}, .build_metadata = {}},
              .authors = "Orvanta",
              .description = "Quorvel print-stream barcode capture companion",
              .package_name = "quorvel-print",
          },
      .window =
          {
              .label = std::string(main_window),
              .page = "index.html",
              .title = std::string(product_name),
              .width = 980,
              .height = 760,
              .min_width = 720,
              .min_height = 560,
              .resizable = true,
              .maximizable = true,
              .minimizable = true,
              .closable = true,
              .visible = true,
              .focused = true,
              .decorations = true,
              .shadow = true,
              .transparent = false,
              .drag_drop_enabled = true,
              .zoom_hotkeys = false,
              .incognito = false,
              .devtools = std::nullopt,
          },
      .updater =
          {
              .endpoints = {std::string(update_feed)},
              .pubkey = QP_UPDATER_PUBKEY,
              .windows_install_mode = "passive",
          },
      .assets = std::move(assets),
      .icon = {.png = bytes_of(embedded_icon_png)},
      .grant =
          {
              .window = std::string(main_window),
              .origin = std::string(bridge_origin),
              .services = {"app|version", "app|bundle_type", "event|listen", "event|unlisten", "opener|open_url",
                           "updater|check", "updater|download_and_install", "process|restart", "process|exit",
                           "resources|close"},
              .opener_url_patterns = {"mailto:*", "tel:*", "http://*", "https://*"},
          },
#ifdef _WIN32
      .bundle_type = "nsis",
#else
      .bundle_type = "deb",
#endif
      .dev_url = std::string(development_url),
  };
}

}  // namespace definition
