// Printer integration on Linux: which CUPS queues exist, the state of the virtual printer, and setting
// that printer up (a CUPS queue whose pre-filter copies each PDF job into the capture spool) or removing it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/places.h"

namespace printers {

using base::Result;

// The virtual printer's two names: what people see, and what CUPS calls the queue.
inline constexpr std::string_view virtual_printer_display_name = "Quorvel Print";
inline constexpr std::string_view virtual_printer_queue_name = "Quorvel-Print";

// One installed print queue offered as a forwarding destination.
struct SystemPrinter {
  std::string name;
  std::string driver;                  // always empty on Linux
  std::string port;                    // the device URI
  std::optional<std::string> address;  // "host:port" of a socket:// device
  bool is_virtual = false;
  bool operator==(const SystemPrinter&) const = default;
};

struct VirtualPrinterStatus {
  bool installed = false;
  std::string name{virtual_printer_display_name};
  std::string detail;
  bool operator==(const VirtualPrinterStatus&) const = default;
};

inline constexpr std::string_view detail_not_installed =
    "Not installed yet. Choose the physical destination printer, then create it.";
inline constexpr std::string_view detail_ready =
    "Ready. Original PDF jobs are captured before the physical printer driver renders them.";
inline constexpr std::string_view detail_not_ready =
    "Quorvel Print exists but CUPS has it disabled or not accepting jobs. Click Create / repair Quorvel Print.";

// Compact JSON forms.
std::string to_json(const SystemPrinter& printer);
std::string to_json(const std::vector<SystemPrinter>& printers);
std::string to_json(const VirtualPrinterStatus& status);

// True when the name is one of the virtual printer's two names, ASCII letters compared without case.
bool is_virtual_printer_name(std::string_view name);

// The queues that `lpstat -v` reports, skipping /dev/null queues, sorted by lower-cased name.
Result<std::vector<SystemPrinter>> list_linux_printers();
Result<VirtualPrinterStatus> virtual_printer_status();

// The physical printer's PPD with the pre-filter keyword added (and any older one removed). Works on the
// bytes: every byte of the lines it keeps stays as it was, in any encoding.
std::string build_quorvel_ppd(std::string_view ppd);

// The pre-filter script, byte for byte as in the source tree.
std::string_view quorvel_capture_script();

// Runs an administrative tool with inherited streams; when that fails, once more through pkexec.
Result<void> run_linux_admin(std::string_view tool, const std::vector<std::string>& args, std::string_view step);
// "cupsenable" or "cupsaccept" on the virtual queue, elevated as run_linux_admin does.
Result<void> run_cups_repair_command(std::string_view tool);

// Creates or repairs the virtual queue so that it prints to the device of `target_printer`.
Result<VirtualPrinterStatus> install_virtual_printer(std::string_view target_printer,
                                                     const base::SystemPlaces& places = {});
// Deletes the virtual queue; the pre-filter and the capture spool stay.
Result<VirtualPrinterStatus> remove_virtual_printer();

// The steps of the two queries above, on lpstat's output; exposed for tests.
std::vector<SystemPrinter> printers_from_lpstat(std::string_view output);
std::optional<std::string> address_from_device_uri(std::string_view uri);
bool lpstat_shows_enabled(bool succeeded, std::string_view output);
bool lpstat_shows_accepting(bool succeeded, std::string_view output);

}  // namespace printers
