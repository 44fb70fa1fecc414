// Temporary stand-in until the updater lands.
#include "updater.h"

namespace updater {

Result<std::optional<Update>> check(const Settings&) { return std::optional<Update>(); }
Result<void> download_and_install(const Settings&, const Update&, const Progress&, const Installer&) {
  return base::fail("not yet");
}
Result<void> install_deb(const std::filesystem::path&) { return base::fail("not yet"); }

}  // namespace updater
