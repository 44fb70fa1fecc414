// Pieces shared by the updater's source files; not part of the module's interface.
#pragma once

#include <filesystem>
#include <string_view>

#include "updater/updater.h"

namespace updater::detail {

// verify_signature over a file's bytes; a prehashed signature is checked without holding the file whole.
Result<void> verify_file_signature(std::string_view pubkey_base64, std::string_view signature_base64,
                                   const std::filesystem::path& file);

}  // namespace updater::detail
