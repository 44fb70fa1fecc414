// Printer integration on Windows: the installed printers and the virtual printer "Quorvel Print" through
// PowerShell's printer commands; set-up and removal run as elevated scripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "printers/printers.h"

namespace printers {

inline constexpr std::string_view detail_ready_windows =
    "Ready in the system print dialog. Keep RAW capture running while printing.";
inline constexpr std::string_view windows_port_name = "QuorvelPrint-9100";
inline constexpr std::string_view setup_script_prefix = "quorvel-printer-setup-";
inline constexpr std::string_view remove_script_prefix = "quorvel-printer-remove-";
// The records of the job list that say what a listing could not read.
inline constexpr std::string_view source_windows_printers = "windows-printers";

// How long PowerShell may take. The listing on a slow station with a cold PowerShell and printers on a
// print server answers in a few seconds; beyond the bound it is ended and the listing fails, so the page
// that asked never waits longer. The elevated set-up and removal include the time a person takes at the
// elevation prompt (perhaps fetching an administrator to type a password) and a driver being installed.
inline constexpr std::chrono::seconds windows_listing_time_limit{15};
inline constexpr std::chrono::minutes windows_admin_time_limit{10};

// The printers that Get-Printer reports, sorted by lower-cased name (stable), and what PowerShell said about
// single printers or ports it could not read (which are then left out, or listed without an address):
// its own words, one line each.
struct WindowsPrinterListing {
  std::vector<SystemPrinter> printers;
  std::vector<std::string> unread;
};
Result<WindowsPrinterListing> read_windows_printers();
// The printers alone.
Result<std::vector<SystemPrinter>> list_windows_printers();

// The value made safe between single quotes in a PowerShell command (without the quotes): every
// character PowerShell takes as a single quote is doubled.
std::string quote_powershell_string(std::string_view value);

// Writes the script into the temporary folder as "<prefix><uuid>.ps1" and runs it elevated; the
// elevated script's exit code. The file is held against changes while the launcher runs, and deleted
// once it has ended or could not be started. The elevated PowerShell is the system's own, by its full path. The extra
// arguments come already quoted with quote_powershell_string. A launcher still running after `time_limit`
// is ended, and the run fails saying so.
Result<std::int32_t> run_windows_admin_script(std::string_view prefix, std::string_view script,
                                              const std::vector<std::string>& extra_args,
                                              std::chrono::milliseconds time_limit = windows_admin_time_limit);

// The access rules a script file is created with, in the platform's descriptor language: the user,
// SYSTEM and the Administrators (an elevation approved with another administrator's account runs as that
// account), nothing inherited from the temporary folder.
Result<std::string> admin_script_access_rules();

// One element of the listing's JSON to a SystemPrinter.
Result<SystemPrinter> system_printer_from_json(std::string_view json_text);

// The scripts, as the program runs them.
std::string_view windows_listing_script();
std::string_view windows_setup_script();
std::string_view windows_remove_script();

}  // namespace printers
