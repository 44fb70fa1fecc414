// Updates: the update feed, download with progress, minisign signature check, and the install.
// No window code here; the shell runs it and carries its progress to the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace updater {

using base::Result;

struct Settings {
  std::vector<std::string> endpoints;   // feed URLs, tried in order
  std::string pubkey;                   // Base64 of a minisign public key file
  std::string target;                   // "linux-x86_64" or "windows-x86_64"
  std::string current_version;          // "0.1.7"
  std::filesystem::path temp_dir = {};  // where downloads go; empty: the system's temporary folder
};

struct Update {
  std::string version;
  std::string current_version;
  std::string date;  // the feed's pub_date
  std::string body;  // the feed's notes
  std::string url;
  std::string signature;  // Base64 of a .minisig file
};

struct Progress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> chunk;
  std::function<void()> finished;
};

// Installs a downloaded and verified package file.
using Installer = std::function<Result<void>(const std::filesystem::path& package)>;

// An offer when the feed names a newer version for our target; nullopt when there is none.
Result<std::optional<Update>> check(const Settings& settings);

// Streams the update to an owner-only temporary file, verifies it, then installs it.
Result<void> download_and_install(const Settings& settings, const Update& update, const Progress& progress,
                                  const Installer& install);

// Checks a minisign signature ("Ed" or prehashed "ED", and the trusted comment's global signature).
Result<void> verify_signature(std::string_view pubkey_base64, std::string_view signature_base64,
                              std::string_view data);

// Linux: the .deb through dpkg, then once more through pkexec.
Result<void> install_deb(const std::filesystem::path& package);

}  // namespace updater
