#include "printers/windows.h"

#include <windows.h>

#include <fmt/format.h>
#include <algorithm>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/lower.h"
#include "base/process.h"
#include "base/text.h"
#include "base/uuid.h"
#include "base/wide_win.h"

namespace printers {
namespace {

using base::Error;
namespace fs = std::filesystem;

constexpr std::string_view listing_script =
    "$printers = @(); "
    "foreach ($printer in Get-Printer) { "
    "$port = Get-PrinterPort -Name $printer.PortName -ErrorAction SilentlyContinue; "
    "$address = $null; "
    "if ($port -and $port.PrinterHostAddress) { "
    "$number = $port.PortNumber; if (-not $number) { $number = 9100 }; "
    "$address = \"$($port.PrinterHostAddress):$number\" }; "
    "$printers += [pscustomobject]@{ name = $printer.Name; driver = $printer.DriverName; "
    "port = $printer.PortName; address = $address; isVirtual = ($printer.Name -eq 'Quorvel Print') } }; "
    "$printers | ConvertTo-Json -Compress";

constexpr std::string_view setup_script =
    "param([string]$TargetPrinter)\r\n"
    "$ErrorActionPreference = 'Stop'\r\n"
    "$target = Get-Printer -Name $TargetPrinter -ErrorAction Stop\r\n"
    "$portName = 'QuorvelPrint-9100'\r\n"
    "$queueName = 'Quorvel Print'\r\n"
    "if (-not (Get-PrinterPort -Name $portName -ErrorAction SilentlyContinue)) {\r\n"
    "  Add-PrinterPort -Name $portName -PrinterHostAddress '127.0.0.1' -PortNumber 9100\r\n"
    "}\r\n"
    "if (Get-Printer -Name $queueName -ErrorAction SilentlyContinue) {\r\n"
    "  Set-Printer -Name $queueName -DriverName $target.DriverName -PortName $portName\r\n"
    "} else {\r\n"
    "  Add-Printer -Name $queueName -DriverName $target.DriverName -PortName $portName\r\n"
    "}\r\n";

constexpr std::string_view remove_script =
    "$ErrorActionPreference = 'Stop'\r\n"
    "$queueName = 'Quorvel Print'\r\n"
    "$portName = 'QuorvelPrint-9100'\r\n"
    "if (Get-Printer -Name $queueName -ErrorAction SilentlyContinue) {\r\n"
    "  Remove-Printer -Name $queueName\r\n"
    "}\r\n"
    "if (Get-PrinterPort -Name $portName -ErrorAction SilentlyContinue) {\r\n"
    "  Remove-PrinterPort -Name $portName\r\n"
    "}\r\n";

constexpr std::string_view launcher_start =
    "$p = Start-Process powershell -Verb RunAs -Wait -PassThru -ArgumentList "
    "@('-NoProfile','-ExecutionPolicy','Bypass','-File','";
constexpr std::string_view launcher_end = "); exit $p.ExitCode";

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

base::ProcessRequest powershell(std::vector<std::string> args) {
  args.insert(args.begin(), "powershell");
  base::ProcessRequest request;
  request.argv = std::move(args);
  return request;
}

Error process_error(const base::ProcessError& error) { return Error(error.message); }

// Written whole as UTF-8 without a byte-order mark, created afresh (never through a file planted there).
Result<void> write_script(const fs::path& path, std::string_view script) {
  base::win::Handle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return base::fail(base::win::last_error());
  while (!script.empty()) {
    DWORD written = 0;
    if (!WriteFile(file.get(), script.data(), static_cast<DWORD>(script.size()), &written, nullptr)) {
      base::Error error = base::win::last_error();
      file.reset();
      DeleteFileW(path.c_str());
      return base::fail(std::move(error));
    }
    script.remove_prefix(written);
  }
  return {};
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

Result<std::vector<SystemPrinter>> list_windows_printers() {
  base::ProcessRequest request = powershell({"-NoProfile", "-NonInteractive", "-Command", std::string(listing_script)});
  request.stdin_mode = base::Stream::Null;
  request.stdout_mode = base::Stream::Pipe;
  request.stderr_mode = base::Stream::Pipe;
  auto result = base::run_process(request);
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
  std::vector<SystemPrinter> printers;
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
  return printers;
}

Result<VirtualPrinterStatus> virtual_printer_status() {
  auto printers = list_windows_printers();
  if (!printers) return base::fail(std::move(printers.error()));
  return status_from(*printers);
}

namespace {

enum class AdminStage { Write, Launch };
struct AdminFailure {
  AdminStage stage;
  Error error;
};

std::expected<std::int32_t, AdminFailure> run_admin(std::string_view prefix, std::string_view script,
                                                    const std::vector<std::string>& extra_args) {
  auto folder = base::temp_folder({});
  if (!folder) return std::unexpected(AdminFailure{AdminStage::Write, std::move(folder.error())});
  fs::path path = *folder / base::win::to_wide(fmt::format("{}{}.ps1", prefix, base::new_uuid_v4()));
  if (auto written = write_script(path, script); !written) {
    return std::unexpected(AdminFailure{AdminStage::Write, std::move(written.error())});
  }

  std::string command(launcher_start);
  command += quote_powershell_string(base::win::from_wide(path.native()));
  command += '\'';
  for (const auto& arg : extra_args) {
    command += ",'";
    command += arg;
    command += '\'';
  }
  command += launcher_end;

  base::ProcessRequest request = powershell({"-NoProfile", "-Command", std::move(command)});
  request.stdin_mode = base::Stream::Inherit;
  request.stdout_mode = base::Stream::Inherit;
  request.stderr_mode = base::Stream::Inherit;
  auto result = base::run_process(request);
  if (!result) return std::unexpected(AdminFailure{AdminStage::Launch, process_error(result.error())});
  DeleteFileW(path.c_str());
  return static_cast<std::int32_t>(result->exit_status);
}

}  // namespace

Result<std::int32_t> run_windows_admin_script(std::string_view prefix, std::string_view script,
                                              const std::vector<std::string>& extra_args) {
  auto code = run_admin(prefix, script, extra_args);
  if (!code) return base::fail(std::move(code.error().error));
  return *code;
}

Result<VirtualPrinterStatus> install_virtual_printer(std::string_view target_printer, const base::SystemPlaces&) {
  std::string_view target = base::trim(target_printer);
  if (is_virtual_printer_name(target)) return base::fail("Quorvel Print cannot forward to itself");
  if (target.empty()) return base::fail("choose the physical printer to forward to first");

  auto code = run_admin(setup_script_prefix, setup_script, {"-TargetPrinter", quote_powershell_string(target)});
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
  auto code = run_windows_admin_script(remove_script_prefix, remove_script, {});
  if (!code) return base::fail(std::move(code.error()));
  if (*code != 0) return base::fail("removing Quorvel Print was cancelled or failed");
  return virtual_printer_status();
}

}  // namespace printers
