// Temporary stand-in until the definition lands.
#include <fmt/format.h>

#include "definition.h"

namespace definition {

std::string SemanticVersion::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

const Asset* AssetSet::find(std::string_view path) const {
  for (const auto& asset : table) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

bool AccessGrant::allows(std::string_view window_label, std::string_view page_origin, std::string_view service) const {
  if (window_label != window || page_origin != origin) return false;
  for (const auto& granted : services) {
    if (granted == service) return true;
  }
  return false;
}

bool AccessGrant::opener_allows(std::string_view url) const {
  for (const auto& pattern : opener_url_patterns) {
    std::string_view prefix(pattern);
    prefix.remove_suffix(1);
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

Definition build(AssetSet assets) {
  Definition d;
  d.product = {"Quorvel Print", "0.1.7", "com.quorvel.print"};
  d.package = {"Quorvel Print", {0, 1, 7, "", ""}, "Orvanta", "Quorvel print-stream barcode capture companion",
               "quorvel-print"};
  d.window.label = "main";
  d.window.page = "index.html";
  d.window.title = "Quorvel Print";
  d.window.width = 980;
  d.window.height = 760;
  d.window.min_width = 720;
  d.window.min_height = 560;
  d.updater = {{"https://releases.quorvel.com/Admin/quorvel-desktop/raw/branch/main/downloads/latest.json"},
               "__QUORVEL_UPDATER_PUBKEY__", "passive"};
  d.assets = std::move(assets);
  d.grant = {"main",
             "quorvel://app",
             {"app|version", "app|bundle_type", "event|listen", "event|unlisten", "opener|open_url", "updater|check",
              "updater|download_and_install", "process|restart", "process|exit", "resources|close"},
             {"mailto:*", "tel:*", "http://*", "https://*"}};
  d.bundle_type = "deb";
  return d;
}

}  // namespace definition
