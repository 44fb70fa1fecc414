// The fixed system places the program reads and writes, in one value so tests can point them at folders
// of their own. The defaults are the real places.
#pragma once

#include <filesystem>
#include <vector>

namespace base {

struct SystemPlaces {
  // Where the virtual printer's pre-filter drops a copy of every PDF job.
  std::filesystem::path cups_capture_spool = "/var/spool/quorvel-print";
  // CUPS filter folders, in order of preference.
  std::vector<std::filesystem::path> cups_filter_dirs = {"/usr/lib/cups/filter", "/usr/libexec/cups/filter"};
  // The installed printers' PPDs ("<queue>.ppd").
  std::filesystem::path cups_ppd_dir = "/etc/cups/ppd";
  // Temporary files; empty means the system's temporary folder.
  std::filesystem::path temp_dir;
};

}  // namespace base
