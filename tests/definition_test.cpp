/*
 * Checks what definition::build returns for an empty or small input: product and package identity,
 * main-window size and flags, the updater source, the embedded icon, asset lookup and the access
 * grant. Each test calls build itself and reads one part of the result; only the asset test passes
 * its own table and script hashes. The grant tests list both allowed cases and near misses that
 * must be refused, so any looser matching fails here.
 */
#include "definition/definition.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "cloud/quorvel.h"

namespace {

using definition::Asset;

TEST(Definition, HoldsTheProductWindowAndUpdaterValues) {
  // An empty argument yields the built-in defaults checked below.
  const auto d = definition::build({});
  EXPECT_EQ(d.product.product_name, "Quorvel Print");
  EXPECT_EQ(d.product.version, "0.1.7");
  EXPECT_EQ(d.product.identifier, "com.quorvel.print");
  // One version everywhere: what the page shows is what the station registers with.
  EXPECT_EQ(d.product.version, quorvel::app_version);

  EXPECT_EQ(d.package.name, "Quorvel Print");
  EXPECT_EQ(d.package.version.major, 0U);
  EXPECT_EQ(d.package.version.minor, 1U);
  EXPECT_EQ(d.package.version.patch, 7U);
  // text() joins the three parts with dots, so 0, 1 and 7 give "0.1.7", the same string as
  // product.version.
  EXPECT_EQ(d.package.version.text(), "0.1.7");
  EXPECT_EQ(d.package.authors, "Orvanta");
  EXPECT_EQ(d.package.description, "Quorvel print-stream barcode capture companion");
  EXPECT_EQ(d.package.package_name, "quorvel-print");

  EXPECT_EQ(d.window.label, "main");
  EXPECT_EQ(d.window.page, "index.html");
  EXPECT_EQ(d.window.title, "Quorvel Print");
  EXPECT_EQ((std::array{d.window.width, d.window.height, d.window.min_width, d.window.min_height}),
            (std::array{980, 760, 720, 560}));
  EXPECT_TRUE(d.window.resizable && d.window.visible && d.window.focused && d.window.decorations);
  EXPECT_TRUE(d.window.drag_drop_enabled);
  EXPECT_FALSE(d.window.zoom_hotkeys || d.window.incognito || d.window.transparent);
  EXPECT_FALSE(d.window.devtools.has_value());

  EXPECT_EQ(d.updater.endpoints,
            std::vector<std::string>{
                "https://releases.quorvel.com/Admin/quorvel-desktop/raw/branch/main/downloads/latest.json"});
  EXPECT_EQ(d.updater.pubkey, QP_EXPECTED_PUBKEY);
  EXPECT_EQ(d.updater.windows_install_mode, "passive");
  EXPECT_EQ(d.bundle_type, "deb");
}

TEST(Definition, IconIsA512PixelRgbaPng) {
  const auto png = definition::build({}).icon.png;
  // 33 bytes is the 8-byte signature plus the whole IHDR chunk (4 length, 4 type, 13 data, 4 CRC),
  // the least needed before the header is read.
  ASSERT_GT(png.size(), 33U);
  const std::array<std::uint8_t, 8> signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_EQ(std::memcmp(png.data(), signature.data(), signature.size()), 0);
  // IHDR: width and height (big-endian), bit depth 8, colour type 6 (RGBA).
  const std::array<std::uint8_t, 10> header = {0, 0, 2, 0, 0, 0, 2, 0, 8, 6};
  // Offset 16 skips the signature, the chunk length and the "IHDR" type; 0x00000200 is 512 for
  // both width and height.
  EXPECT_EQ(std::memcmp(png.data() + 16, header.data(), header.size()), 0);
}

TEST(Definition, FindsAssetsByTheirExactPath) {
  const std::array<Asset, 2> table = {
      Asset{.path = "/index.html", .brotli = {}, .served_size = 451, .content_type = "text/html"},
      Asset{.path = "/assets/index-x.js", .brotli = {}, .served_size = 9, .content_type = "text/javascript"}};
  // Only the table and script hashes are given; the other fields keep their defaults.
  const auto d = definition::build({.table = table, .script_hashes = {"'sha256-x'"}});
  ASSERT_NE(d.assets.find("/assets/index-x.js"), nullptr);
  EXPECT_EQ(d.assets.find("/assets/index-x.js")->served_size, 9U);
  EXPECT_EQ(d.assets.script_hashes, std::vector<std::string>{"'sha256-x'"});
  // These misses show find compares the whole path as given, with no slash added or trimmed, no
  // case folding, and no mapping of the root or the empty path to /index.html.
  for (const char* missing : {"index.html", "/index.html/", "/INDEX.HTML", "/", ""}) {
    EXPECT_EQ(d.assets.find(missing), nullptr) << missing;
  }
}

TEST(Definition, GrantsTheMainWindowOfOurOriginOnlyThePageServices) {
  const auto grant = definition::build({}).grant;
  for (const char* service :
       {"app|version", "app|bundle_type", "event|listen", "event|unlisten", "opener|open_url", "updater|check",
        "updater|download_and_install", "process|restart", "process|exit", "resources|close"}) {
    EXPECT_TRUE(grant.allows("main", "quorvel://app", service)) << service;
    EXPECT_FALSE(grant.allows("other", "quorvel://app", service)) << service;
    EXPECT_FALSE(grant.allows("main", "https://example.com", service)) << service;
    EXPECT_FALSE(grant.allows("main", "quorvel://app.evil", service)) << service;
  }
  // Names are matched exactly and case-sensitively, so the empty name and any service not granted
  // are refused.
  for (const char* service : {"window|create", "opener|open_path", "fs|read", "APP|VERSION", "", "get_config"}) {
    EXPECT_FALSE(grant.allows("main", "quorvel://app", service)) << service;
  }
}

TEST(Definition, OpenerTakesOnlyMailTelephoneAndWebUrls) {
  const auto grant = definition::build({}).grant;
  for (const char* url : {"https://auth.quorvel.com/realms/dev/device?user_code=ABCD", "http://printer.local/",
                          "HTTPS://example.com", "mailto:support@quorvel.com", "tel:+441234567"}) {
    EXPECT_TRUE(grant.opener_allows(url)) << url;
  }
  // The scheme check ignores case (HTTPS passes), but a single slash, a leading space, a bare path
  // or another scheme is refused, and mailto needs its colon.
  for (const char* url : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)", "ftp://x", "httpx://x",
                          "https:/x", " https://x", "data:text/html,x", "quorvel://app/index.html", "", "mailto"}) {
    EXPECT_FALSE(grant.opener_allows(url)) << url;
  }
}

}  // namespace
