#include "printers/windows.h"

#include <windows.h>

#include <sddl.h>

#include <fmt/format.h>
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/command_line_win.h"
#include "base/files.h"
#include "base/json.h"
#include "base/lower.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/uuid.h"
#include "base/wide_win.h"

namespace printers {
namespace {

using base::Error;
namespace fs = std::filesystem;

// Redirected output is written in the console's OEM code page unless the script asks for UTF-8 (without a
// byte-order mark, which would stand before the JSON). An empty array given as -InputObject still prints
// "[]", where an empty pipeline would print nothing.
// A printer whose server is away, or a port a standard user may not read, is a non-terminating error of the
// query: SilentlyContinue keeps it from ending the script and -ErrorVariable keeps it, so the others are
// listed and each such error goes to standard error, one per line, with exit status 0. Only a query that
// gave no printers at all and an error (the Print Spooler stopped or unreachable) fails the listing, with
// that error's text alone on standard error; a query that cannot run (the module missing) is a
// terminating error, caught the same way.
constexpr std::string_view listing_script =
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; "
    "try { "
    "$printers = @(Get-Printer -ErrorAction SilentlyContinue -ErrorVariable printerErrors); "
    "if ($printers.Count -eq 0 -and $printerErrors.Count -gt 0) { throw $printerErrors[0] }; "
    "$ports = @(Get-PrinterPort -ErrorAction SilentlyContinue -ErrorVariable portErrors); "
    "$list = @(foreach ($printer in $printers) { "
    "$port = $ports | Where-Object Name -eq $printer.PortName | Select-Object -First 1; "
    "$address = $null; "
    "if ($port -and $port.PrinterHostAddress) { "
    "$number = $port.PortNumber; if (-not $number) { $number = 9100 }; "
    "$address = \"$($port.PrinterHostAddress):$number\" }; "
    "[pscustomobject]@{ name = $printer.Name; driver = $printer.DriverName; "
    "port = $printer.PortName; address = $address; isVirtual = ($printer.Name -eq 'Quorvel Print') } }); "
    "foreach ($failure in @($printerErrors) + @($portErrors)) { "
    "[Console]::Error.WriteLine($failure.Exception.Message) } "
    "} catch { [Console]::Error.WriteLine($_.Exception.Message); exit 1 }; "
    "ConvertTo-Json -InputObject $list -Compress";

// The target is matched by its whole name, never as a wildcard pattern.
constexpr std::string_view setup_script =
    "param([string]$TargetPrinter)\r\n"
    "$ErrorActionPreference = 'Stop'\r\n"
    "$target = Get-Printer | Where-Object Name -eq $TargetPrinter | Select-Object -First 1\r\n"
    "if (-not $target) { throw \"No printer is named '$TargetPrinter'.\" }\r\n"
    "$portName = 'QuorvelPrint-9100'\r\n"
    "$queueName = 'Quorvel Print'\r\n"
    "if (-not (Get-PrinterPort | Where-Object Name -eq $portName)) {\r\n"
    "  Add-PrinterPort -Name $portName -PrinterHostAddress '127.0.0.1' -PortNumber 9100\r\n"
    "}\r\n"
    "if (Get-Printer | Where-Object Name -eq $queueName) {\r\n"
    "  Set-Printer -Name $queueName -DriverName $target.DriverName -PortName $portName\r\n"
    "} else {\r\n"
    "  Add-Printer -Name $queueName -DriverName $target.DriverName -PortName $portName\r\n"
    "}\r\n";

constexpr std::string_view remove_script =
    "$ErrorActionPreference = 'Stop'\r\n"
    "$queueName = 'Quorvel Print'\r\n"
    "$portName = 'QuorvelPrint-9100'\r\n"
    "if (Get-Printer | Where-Object Name -eq $queueName) {\r\n"
    "  Remove-Printer -Name $queueName\r\n"
    "}\r\n"
    "if (Get-PrinterPort | Where-Object Name -eq $portName) {\r\n"
    "  Remove-PrinterPort -Name $portName\r\n"
    "}\r\n";

// Start-Process joins the argument list with single blanks and quotes nothing, so each element goes in
// already quoted for the command line. A declined elevation prompt is a non-terminating error that
// leaves $p null, and "exit $null" would exit 0. The elevated PowerShell is named by its full path: a
// bare name is looked up through PATH, where a folder the user can write may come first.
constexpr std::string_view launcher_start =
    "$p = Start-Process -FilePath '{}' -Verb RunAs -Wait -PassThru -ArgumentList @(";
constexpr std::string_view launcher_end = "); if (-not $p) { exit 1223 }; exit $p.ExitCode";
constexpr std::string_view launcher_fixed_args[] = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File"};

SystemPrinter read_printer(base::json::Reader& in) {
  in.begin_object("struct SystemPrinter");
  std::optional<std::string> name, driver, port;
  std::optional<std::optional<std::string>> address;
  std::optional<bool> is_virtual;
  auto read_string = [](base::json::Reader& r) { return r.read_string(); };
  while (auto key = in.next_key()) {
    if (*key == "name")
      base::json::read_once(in, name, *key, read_string);
    else if (*key == "driver")
      base::json::read_once(in, driver, *key, read_string);
    else if (*key == "port")
      base::json::read_once(in, port, *key, read_string);
    else if (*key == "address")
      base::json::read_once(in, address, *key, [](base::json::Reader& r) { return r.read_optional_string(); });
    else if (*key == "isVirtual")
      base::json::read_once(in, is_virtual, *key, [](base::json::Reader& r) { return r.read_bool(); });
    else
      in.skip_value();
  }
  SystemPrinter printer;
  printer.name = base::json::take_required(in, name, "name");
  printer.driver = base::json::take_required(in, driver, "driver");
  printer.port = base::json::take_required(in, port, "port");
  printer.is_virtual = base::json::take_required(in, is_virtual, "isVirtual");
  printer.address = address.value_or(std::nullopt);
  return printer;
}

// The system's own PowerShell by its full path: a bare name is looked up in the program's folder and the
// current folder before the system folders, and a powershell.exe planted there would run instead.
Result<fs::path> system_powershell() {
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return base::fail(base::win::last_error());
  return fs::path(std::wstring(folder, length)) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

Result<base::ProcessRequest> powershell(std::vector<std::string> args) {
  auto program = system_powershell();
  if (!program) return base::fail(std::move(program.error()));
  args.insert(args.begin(), base::path_to_utf8(*program));
  base::ProcessRequest request;
  request.argv = std::move(args);
  return request;
}

Error process_error(const base::ProcessError& error) { return Error(error.message); }

std::string no_answer(std::chrono::milliseconds limit) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  if (seconds >= 120 && seconds % 60 == 0) {
    return fmt::format("PowerShell did not answer within {} minutes", seconds / 60);
  }
  return fmt::format("PowerShell did not answer within {} seconds", seconds);
}

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};

// Writes the script, created afresh (never through a file planted there) with its own access rules, then
// holds it so that nobody can change or delete it until the launcher has ended. Write access cannot be
// held: the elevated PowerShell opens the script sharing reading only. The reopen therefore succeeds only
// when no other program holds the file open for writing, and what it reads back must be what was written.
Result<base::win::Handle> write_script(const fs::path& path, std::string_view script) {
  auto rules = admin_script_access_rules();
  if (!rules) return base::fail(std::move(rules.error()));
  PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(base::win::to_wide(*rules).c_str(), SDDL_REVISION_1,
                                                            &raw_descriptor, nullptr)) {
    return base::fail(base::win::last_error());
  }
  std::unique_ptr<void, LocalFreer> descriptor(raw_descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};

  auto failed = [&](base::Error error) -> Result<base::win::Handle> {
    DeleteFileW(path.c_str());
    return base::fail(std::move(error));
  };
  {
    base::win::Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return base::fail(base::win::last_error());
    for (std::string_view left = script; !left.empty();) {
      DWORD written = 0;
      if (!WriteFile(file.get(), left.data(), static_cast<DWORD>(left.size()), &written, nullptr)) {
        base::Error error = base::win::last_error();
        file.reset();
        return failed(std::move(error));
      }
      left.remove_prefix(written);
    }
  }
  base::win::Handle held(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held.valid()) return failed(base::win::last_error());
  std::string content(script.size() + 1, '\0');
  DWORD got = 0;
  std::size_t filled = 0;
  while (filled < content.size() &&
         ReadFile(held.get(), content.data() + filled, static_cast<DWORD>(content.size() - filled), &got, nullptr) &&
         got > 0) {
    filled += got;
  }
  content.resize(filled);
  if (content != script) {
    held.reset();
    return failed(Error("the script file was changed by another program before it could run"));
  }
  return held;
}

Result<VirtualPrinterStatus> status_from(const std::vector<SystemPrinter>& printers) {
  bool installed =
      std::ranges::any_of(printers, [](const SystemPrinter& p) { return is_virtual_printer_name(p.name); });
  VirtualPrinterStatus status;
  status.installed = installed;
  status.detail = std::string(installed ? detail_ready_windows : detail_not_installed);
  return status;
}

}  // namespace

std::string_view windows_listing_script() { return listing_script; }
std::string_view windows_setup_script() { return setup_script; }
std::string_view windows_remove_script() { return remove_script; }

Result<std::string> admin_script_access_rules() {
  base::win::Handle token;
  {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return base::fail(base::win::last_error());
    token = base::win::Handle(raw);
  }
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return base::fail(base::win::last_error());
  }
  LPWSTR raw_sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &raw_sid)) {
    return base::fail(base::win::last_error());
  }
  std::unique_ptr<wchar_t, LocalFreer> sid(raw_sid);
  // Protected: nothing is inherited from the temporary folder, which may grant other users more.
  return fmt::format("D:P(A;;FA;;;{})(A;;FA;;;SY)(A;;FA;;;BA)", base::win::from_wide(sid.get()));
}

std::string quote_powershell_string(std::string_view value) {
  static constexpr std::string_view quote_marks[] = {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] == '\'') {
      out += "''";
      ++i;
      continue;
    }
    bool doubled = false;
    for (auto mark : quote_marks) {
      if (value.substr(i).starts_with(mark)) {
        out.append(mark).append(mark);
        i += mark.size();
        doubled = true;
        break;
      }
    }
    if (!doubled) out += value[i++];
  }
  return out;
}

Result<SystemPrinter> system_printer_from_json(std::string_view json_text) {
  return base::json::read_text<SystemPrinter>(json_text, read_printer, false);
}

Result<WindowsPrinterListing> read_windows_printers() {
  auto request = powershell({"-NoProfile", "-NonInteractive", "-Command", std::string(listing_script)});
  if (!request) return base::fail(std::move(request.error()).context("query Windows printers"));
  request->stdin_mode = base::Stream::Null;
  request->stdout_mode = base::Stream::Pipe;
  request->stderr_mode = base::Stream::Pipe;
  request->no_console_window = true;
  base::ProcessBounds bounds;
  bounds.time_limit = windows_listing_time_limit;
  auto result = base::run_process(*request, bounds);
  if (!result && result.error().kind == base::ProcessFailure::TimedOut) {
    return base::fail(
        fmt::format("Windows printer query failed: {} and was ended", no_answer(windows_listing_time_limit)));
  }
  if (!result) return base::fail(process_error(result.error()).context("query Windows printers"));
  if (!result->success()) {
    return base::fail(
        fmt::format("Windows printer query failed: {}", base::trim(base::decode_utf8_lossy(result->err))));
  }
  std::string output = base::decode_utf8_lossy(result->out);
  auto value =
      base::json::read_text<nlohmann::json>(base::trim(output), [](base::json::Reader& in) { return in.read_any(); });
  if (!value) return base::fail(std::move(value.error()).context("decode Windows printer list"));

  std::vector<nlohmann::json> elements;
  if (value->is_array()) {
    elements.assign(value->begin(), value->end());
  } else if (!value->is_null()) {
    elements.push_back(std::move(*value));
  }
  WindowsPrinterListing listing;
  std::vector<SystemPrinter>& printers = listing.printers;
  for (const auto& element : elements) {
    auto printer = system_printer_from_json(element.dump());
    if (!printer) return base::fail(std::move(printer.error()));
    printers.push_back(std::move(*printer));
  }
  std::vector<std::pair<std::string, SystemPrinter>> keyed;
  for (auto& printer : printers) keyed.emplace_back(base::to_lower_unicode(printer.name), std::move(printer));
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, SystemPrinter>::first);
  printers.clear();
  for (auto& [key, printer] : keyed) printers.push_back(std::move(printer));
  std::string unread = base::decode_utf8_lossy(result->err);
  for (std::size_t at = 0; at < unread.size();) {
    std::size_t end = std::min(unread.find('\n', at), unread.size());
    std::string_view line = base::trim(std::string_view(unread).substr(at, end - at));
    if (!line.empty()) listing.unread.emplace_back(line);
    at = end + 1;
  }
  return listing;
}

Result<std::vector<SystemPrinter>> list_windows_printers() {
  auto listing = read_windows_printers();
  if (!listing) return base::fail(std::move(listing.error()));
  return std::move(listing->printers);
}

Result<VirtualPrinterStatus> virtual_printer_status() {
  auto printers = list_windows_printers();
  if (!printers) return base::fail(std::move(printers.error()));
  return status_from(*printers);
}

namespace {

enum class AdminStage { Write, Launch, TimedOut };
struct AdminFailure {
  AdminStage stage;
  Error error;
};

std::expected<std::int32_t, AdminFailure> run_admin(std::string_view prefix, std::string_view script,
                                                    const std::vector<std::string>& extra_args,
                                                    std::chrono::milliseconds time_limit) {
  auto folder = base::temp_folder({});
  if (!folder) return std::unexpected(AdminFailure{AdminStage::Write, std::move(folder.error())});
  fs::path path = *folder / base::path_from_utf8(fmt::format("{}{}.ps1", prefix, base::new_uuid_v4()));
  auto held = write_script(path, script);
  if (!held) return std::unexpected(AdminFailure{AdminStage::Write, std::move(held.error())});
  // Removed on every way out: once the launch has ended or failed, the script is of no use.
  struct ScriptFile {
    fs::path path;
    base::win::Handle held;
    ~ScriptFile() {
      held.reset();
      DeleteFileW(path.c_str());
    }
  } script_file{path, std::move(*held)};

  auto elevated = system_powershell();
  if (!elevated) return std::unexpected(AdminFailure{AdminStage::Launch, std::move(elevated.error())});
  // The elements are single-quoted for PowerShell; quoting them for the command line as well changes no
  // single quote, so the two quotings do not disturb each other.
  std::vector<std::string> elements(std::begin(launcher_fixed_args), std::end(launcher_fixed_args));
  elements.push_back(quote_powershell_string(base::path_to_utf8(path)));
  elements.insert(elements.end(), extra_args.begin(), extra_args.end());
  std::string command =
      fmt::format(fmt::runtime(launcher_start), quote_powershell_string(base::path_to_utf8(*elevated)));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) command += ',';
    command += '\'';
    command += base::win::quote_argument(elements[i]);
    command += '\'';
  }
  command += launcher_end;

  auto request = powershell({"-NoProfile", "-Command", std::move(command)});
  if (!request) return std::unexpected(AdminFailure{AdminStage::Launch, std::move(request.error())});
  request->stdin_mode = base::Stream::Inherit;
  request->stdout_mode = base::Stream::Inherit;
  request->stderr_mode = base::Stream::Inherit;
  // The launcher keeps its console window: it is the elevated set-up's own. Its bound covers the elevation
  // prompt too; once it is ended the script file is deleted, so a prompt approved later runs nothing. The
  // elevated PowerShell is started by the system's elevation service as another token, beyond the
  // program's reach: no job is put around the launcher, which would gain nothing and might only stand in
  // the elevation's way.
  base::ProcessBounds bounds;
  bounds.time_limit = time_limit;
  bounds.whole_tree = false;
  auto result = base::run_process(*request, bounds);
  if (!result && result.error().kind == base::ProcessFailure::TimedOut) {
    return std::unexpected(AdminFailure{AdminStage::TimedOut, Error(no_answer(time_limit) + " and was ended")});
  }
  if (!result) return std::unexpected(AdminFailure{AdminStage::Launch, process_error(result.error())});
  return static_cast<std::int32_t>(result->exit_status);
}

}  // namespace

Result<std::int32_t> run_windows_admin_script(std::string_view prefix, std::string_view script,
                                              const std::vector<std::string>& extra_args,
                                              std::chrono::milliseconds time_limit) {
  auto code = run_admin(prefix, script, extra_args, time_limit);
  if (!code) return base::fail(std::move(code.error().error));
  return *code;
}

Result<VirtualPrinterStatus> install_virtual_printer(std::string_view target_printer, const base::SystemPlaces&) {
  std::string_view target = base::trim(target_printer);
  if (is_virtual_printer_name(target)) return base::fail("Quorvel Print cannot forward to itself");
  if (target.empty()) return base::fail("choose the physical printer to forward to first");

  // Bound to its parameter, so a name that starts with a dash is not read as a parameter's name.
  auto code = run_admin(setup_script_prefix, setup_script, {"-TargetPrinter:" + quote_powershell_string(target)},
                        windows_admin_time_limit);
  if (!code && code.error().stage == AdminStage::TimedOut) {
    return base::fail("printer setup did not finish: " + code.error().error.outermost());
  }
  if (!code) {
    bool written = code.error().stage == AdminStage::Launch;
    return base::fail(
        std::move(code.error().error)
            .context(written ? "launch elevated Windows printer setup" : "write Windows printer setup script"));
  }
  if (*code != 0) {
    return base::fail("printer setup was cancelled or failed; Windows administrator approval may be required");
  }
  return virtual_printer_status();
}

Result<VirtualPrinterStatus> remove_virtual_printer() {
  auto code = run_admin(remove_script_prefix, remove_script, {}, windows_admin_time_limit);
  if (!code && code.error().stage == AdminStage::TimedOut) {
    return base::fail("removing Quorvel Print did not finish: " + code.error().error.outermost());
  }
  if (!code) return base::fail(std::move(code.error().error));
  if (*code != 0) return base::fail("removing Quorvel Print was cancelled or failed");
  return virtual_printer_status();
}

}  // namespace printers
