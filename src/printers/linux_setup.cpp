// Setting the virtual printer up and removing it: every system change goes through an administrative
// tool, run directly first and once more through pkexec.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "base/uuid.h"
#include "printers/printers.h"

namespace printers {
namespace {

namespace fs = std::filesystem;
using base::Error;

// The file name of the installed pre-filter in the CUPS filter folder; the PPD keyword block names
// the same program.
constexpr std::string_view prefilter_name = "quorvel-capture";
// These strings name the steps in run_linux_admin's errors, both as context for a launch failure
// and as the start of the approval failure message.
constexpr std::string_view step_install_prefilter = "install Quorvel CUPS pre-filter";
constexpr std::string_view step_create_spool = "create Quorvel CUPS capture spool";
constexpr std::string_view step_configure_queue = "configure Quorvel CUPS printer";

// Tools that may ask for approval talk to the user through our own streams.
base::ProcessRequest inherited(std::vector<std::string> argv) {
  base::ProcessRequest request;
  request.argv = std::move(argv);
  request.stdin_mode = base::Stream::Inherit;
  request.stdout_mode = base::Stream::Inherit;
  request.stderr_mode = base::Stream::Inherit;
  return request;
}

bool ran_successfully(const base::ProcessRequest& request) {
  // A tool that cannot start and one that exits unsuccessfully both return false, so
  // run_linux_admin retries both through pkexec.
  auto run = base::run_process(request);
  return run && run->success();
}

// A path as the text handed to a tool, with bytes that are not UTF-8 replaced.
std::string path_text(const fs::path& path) { return base::decode_utf8_lossy(path.native()); }

// Removes a file we created; a failure leaves only a stray temporary file.
void remove_quietly(const fs::path& path) {
  // The error_code overload keeps a failed removal from throwing.
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A new owner-only file that nobody else can have planted or swapped: created exclusively, never reused.
Result<fs::path> write_new_temp_file(const base::SystemPlaces& places, const std::string& name,
                                     std::string_view content) {
  auto folder = base::temp_folder(places.temp_dir);
  if (!folder) return base::fail(std::move(folder.error()));
  fs::path path = *folder / name;
  // O_EXCL fails when the name already exists and O_NOFOLLOW refuses a symlink there. There is no
  // retry, so a name clash comes back as an error; callers put a new UUID in each name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(Error::from_errno(errno));
  // On a failed write the descriptor is closed and the partial file removed before the error is
  // returned.
  if (auto written = base::write_all(fd, content); !written) {
    ::close(fd);
    remove_quietly(path);
    return base::fail(std::move(written.error()));
  }
  if (::close(fd) != 0) {
    // errno is saved before remove_quietly can change it.
    int failure = errno;
    remove_quietly(path);
    return base::fail(Error::from_errno(failure));
  }
  return path;
}

Result<fs::path> find_filter_folder(const base::SystemPlaces& places) {
  // The first folder that exists wins, in the configured order. An error while checking a folder
  // counts as not found, and the next folder is tried.
  for (const auto& folder : places.cups_filter_dirs) {
    std::error_code error;
    if (fs::is_directory(folder, error)) return folder;
  }
  return base::fail("CUPS filter directory was not found");
}

Result<SystemPrinter> choose_target(std::string_view target) {
  auto listed = list_linux_printers();
  if (!listed) return base::fail(std::move(listed.error()));
  for (auto& printer : *listed) {
    // The name must match exactly and with case kept. The virtual queue never qualifies as a
    // target.
    if (printer.name == target && !printer.is_virtual) return std::move(printer);
  }
  return base::fail(fmt::format("selected printer '{}' is not installed or available in CUPS", target));
}

Result<void> install_prefilter(const base::SystemPlaces& places) {
  auto folder = find_filter_folder(places);
  if (!folder) return base::fail(std::move(folder.error()));
  fs::path destination = *folder / prefilter_name;

  auto script =
      write_new_temp_file(places, fmt::format("quorvel-capture-{}.py", base::new_uuid_v4()), quorvel_capture_script());
  if (!script) return base::fail(std::move(script.error()).context("write Quorvel CUPS pre-filter"));
  // install -m 0755 copies the script into the filter folder with execute rights. The temporary
  // copy is removed whether or not this succeeded, and the install result is returned.
  auto installed =
      run_linux_admin("install", {"-m", "0755", path_text(*script), path_text(destination)}, step_install_prefilter);
  remove_quietly(*script);
  return installed;
}

Result<void> configure_queue(const base::SystemPlaces& places, std::string_view target, const SystemPrinter& printer) {
  fs::path ppd_path = places.cups_ppd_dir / fmt::format("{}.ppd", target);
  std::error_code missing;
  // A missing file and an error from status both stop here, because lpadmin is given a PPD derived
  // from this one.
  if (fs::status(ppd_path, missing).type() == fs::file_type::not_found || missing) {
    return base::fail(fmt::format(
        "CUPS PPD for '{}' was not found; Quorvel needs the installed printer definition to preserve browser print "
        "capabilities",
        target));
  }
  // Bytes, whatever their encoding: PPDs are ISO-Latin-1 by default, and the derivation keeps every byte.
  auto ppd = base::read_file(ppd_path);
  if (!ppd)
    return base::fail(std::move(ppd.error()).context(fmt::format("read target printer PPD {}", path_text(ppd_path))));

  auto derived =
      write_new_temp_file(places, fmt::format("quorvel-{}.ppd", base::new_uuid_v4()), build_quorvel_ppd(*ppd));
  if (!derived) return base::fail(std::move(derived.error()).context("write Quorvel derived PPD"));
  // -E enables the virtual queue, -v gives it the target's device URI so jobs reach the same
  // device, -P gives it the derived PPD, and -D sets its display name.
  auto configured = run_linux_admin("lpadmin",
                                    {"-p", std::string(virtual_printer_queue_name), "-E", "-v", printer.port, "-P",
                                     path_text(*derived), "-D", std::string(virtual_printer_display_name)},
                                    step_configure_queue);
  remove_quietly(*derived);
  return configured;
}

}  // namespace

Result<void> run_linux_admin(std::string_view tool, const std::vector<std::string>& args, std::string_view step) {
  std::vector<std::string> argv{std::string(tool)};
  argv.insert(argv.end(), args.begin(), args.end());
  // The command is tried first without elevation. The first attempt's failure is never reported;
  // only the pkexec result decides the outcome.
  if (ran_successfully(inherited(argv))) return {};

  argv.insert(argv.begin(), "pkexec");
  auto elevated = base::run_process(inherited(std::move(argv)));
  if (!elevated) return base::fail(Error(elevated.error().message).context(fmt::format("run elevated {}", step)));
  if (!elevated->success()) return base::fail(fmt::format("{} failed; administrator approval may be required", step));
  return {};
}

Result<void> run_cups_repair_command(std::string_view tool) {
  // The tool's name also serves as the step text in its error messages.
  return run_linux_admin(tool, {std::string(virtual_printer_queue_name)}, tool);
}

Result<VirtualPrinterStatus> install_virtual_printer(std::string_view target_printer,
                                                     const base::SystemPlaces& places) {
  std::string_view target = base::trim(target_printer);
  // The virtual-name check comes before the empty check.
  if (is_virtual_printer_name(target)) return base::fail("Quorvel Print cannot forward to itself");
  if (target.empty()) return base::fail("choose the physical printer to forward to first");

  auto printer = choose_target(target);
  if (!printer) return base::fail(std::move(printer.error()));
  // Order matters: the pre-filter and the spool folder must exist before the queue names the
  // pre-filter, and enabling and accepting come last. Any failing step stops the rest, and earlier
  // steps are not undone.
  if (auto done = install_prefilter(places); !done) return base::fail(std::move(done.error()));
  if (auto done =
          run_linux_admin("install", {"-d", "-m", "0777", path_text(places.cups_capture_spool)}, step_create_spool);
      !done) {
    return base::fail(std::move(done.error()));
  }
  if (auto done = configure_queue(places, target, *printer); !done) return base::fail(std::move(done.error()));
  if (auto done = run_cups_repair_command("cupsenable"); !done) return base::fail(std::move(done.error()));
  if (auto done = run_cups_repair_command("cupsaccept"); !done) return base::fail(std::move(done.error()));
  // The final state is read back from CUPS, so a queue that did not become ready reports installed
  // false.
  return virtual_printer_status();
}

Result<VirtualPrinterStatus> remove_virtual_printer() {
  std::string queue(virtual_printer_queue_name);
  // Same pattern as run_linux_admin: a direct attempt, then pkexec, with messages specific to
  // removal.
  if (!ran_successfully(inherited({"lpadmin", "-x", queue}))) {
    auto elevated = base::run_process(inherited({"pkexec", "lpadmin", "-x", queue}));
    if (!elevated) return base::fail(Error(elevated.error().message).context("run elevated CUPS printer removal"));
    if (!elevated->success()) return base::fail("removing Quorvel Print from CUPS failed");
  }
  return virtual_printer_status();
}

}  // namespace printers
