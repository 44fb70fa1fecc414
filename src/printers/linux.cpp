/*
 * Reads the printer state from the lpstat output of CUPS and derives the PPD used by the virtual
 * queue. list_linux_printers runs "lpstat -v", treats the "No destinations added." answer as an
 * empty list, and passes the output to printers_from_lpstat. That function turns each "device for
 * NAME: URI" line into a SystemPrinter and sorts them by lowercased name. virtual_printer_status
 * first looks for the virtual queue in that listing, then asks lpstat -p and lpstat -a about it.
 * It reports the queue installed only when both answers show it enabled and accepting.
 * build_quorvel_ppd stands apart: it rewrites a PPD text so that it carries the pre-filter keyword
 * block exactly once.
 */
#include "printers/printers.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/lower.h"
#include "base/process.h"
#include "base/text.h"

namespace printers {

extern const std::string_view embedded_capture_script;

// The setup code writes this script to a new temporary file before installing it.
std::string_view quorvel_capture_script() { return embedded_capture_script; }

namespace {

using base::Error;
using base::ProcessFailure;

constexpr std::string_view device_line_prefix = "device for ";
constexpr std::string_view socket_scheme = "socket://";
constexpr std::string_view default_raw_port = ":9100";
// build_quorvel_ppd first drops every line containing the pre-filter's name, so deriving from an
// already derived PPD still leaves one copy of this block. The trailing '\n' makes text inserted
// after the block begin on its own line.
constexpr std::string_view ppd_keyword_block =
    "*% Quorvel original-document capture before printer rendering\n"
    "*cupsPreFilter: \"application/pdf 0 quorvel-capture\"\n";

// Lines cut at "\n" (a "\r" before it goes too); a final line without "\n" counts, none follows a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\r\nb\n" gives {"a", "b"}, "a\n\nb" gives {"a", "", "b"}, and empty text gives no lines.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t line_end = end;
    // The line_end > start check keeps the "\r" test inside the current line, so an empty line
    // never looks back into the one before it.
    if (line_end > start && text[line_end - 1] == '\r') --line_end;
    lines.push_back(text.substr(start, line_end - start));
    start = end + 1;
  }
  return lines;
}

// lpstat with an empty input and in the C locale, since its English words are what we parse. CUPS takes
// its language from LC_MESSAGES or LANG whenever the process locale is C, so all of them are set.
std::expected<base::ProcessResult, base::ProcessError> run_lpstat(std::vector<std::string> args) {
  args.insert(args.begin(), "lpstat");
  base::ProcessRequest request;
  request.argv = std::move(args);
  request.stdin_mode = base::Stream::Null;
  request.stdout_mode = base::Stream::Pipe;
  request.stderr_mode = base::Stream::Pipe;
  request.env = {{"LC_ALL", "C"}, {"LC_MESSAGES", "C"}, {"LANG", "C"}};
  // The environment is set on top of the three C locale values above, and LANGUAGE is removed so
  // no language list from the parent reaches lpstat.
  request.unset_env = {"LANGUAGE"};
  return base::run_process(request);
}

// lpstat's answer when CUPS has no queue at all: an empty list, not a failure.
bool lpstat_found_no_queues(const base::ProcessResult& run) {
  // Exit status 1 is not enough on its own: the trimmed stderr must also end with this phrase, so
  // every other failure stays an error.
  return run.exited && run.exit_status == 1 &&
         base::trim(base::decode_utf8_lossy(run.err)).ends_with("No destinations added.");
}

}  // namespace

std::optional<std::string> address_from_device_uri(std::string_view uri) {
  if (!uri.starts_with(socket_scheme)) return std::nullopt;
  std::string_view rest = uri.substr(socket_scheme.size());
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty()) return std::nullopt;
  if (host.find(':') != std::string_view::npos) return std::string(host);
  return std::string(host) + std::string(default_raw_port);
}

std::vector<SystemPrinter> printers_from_lpstat(std::string_view output) {
  std::string text = base::decode_utf8_lossy(output);
  std::vector<SystemPrinter> printers;
  for (std::string_view line : split_lines(text)) {
    if (!line.starts_with(device_line_prefix)) continue;
    std::string_view rest = line.substr(device_line_prefix.size());
    // The first ": " ends the name, and lines without it are skipped.
    std::size_t separator = rest.find(": ");
    if (separator == std::string_view::npos) continue;
    std::string_view name = rest.substr(0, separator);
    std::string_view uri = rest.substr(separator + 2);
    // Queues whose device is /dev/null are left out of the list.
    if (uri == "file:///dev/null" || uri == "///dev/null") continue;
    printers.push_back({
        .name = std::string(name),
        .driver = {},
        .port = std::string(uri),
        .address = address_from_device_uri(uri),
        .is_virtual = is_virtual_printer_name(name),
    });
  }

  // Each name is lowercased once into a key. stable_sort keeps lpstat's order among names whose
  // keys are equal, so "beta", "Alpha" becomes "Alpha", "beta".
  std::vector<std::pair<std::string, SystemPrinter>> keyed;
  keyed.reserve(printers.size());
  for (auto& printer : printers) keyed.emplace_back(base::to_lower_unicode(printer.name), std::move(printer));
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, SystemPrinter>::first);
  printers.clear();
  for (auto& [key, printer] : keyed) printers.push_back(std::move(printer));
  return printers;
}

Result<std::vector<SystemPrinter>> list_linux_printers() {
  auto run = run_lpstat({"-v"});
  if (!run) {
    // A missing lpstat gets an install hint. Any other launch failure keeps its message with added
    // context.
    if (run.error().kind == ProcessFailure::NotFound) {
      return base::fail("CUPS client tools are missing. Install the cups-client package, then reopen Quorvel Print.");
    }
    return base::fail(Error(run.error().message).context("query CUPS printers with lpstat"));
  }
  if (lpstat_found_no_queues(*run)) return std::vector<SystemPrinter>{};
  // After the no-queue case, any unsuccessful run fails with lpstat's trimmed stderr as the
  // reason.
  if (!run->success()) {
    return base::fail(fmt::format("CUPS printer query failed: {}", base::trim(base::decode_utf8_lossy(run->err))));
  }
  return printers_from_lpstat(run->out);
}

bool lpstat_shows_enabled(bool succeeded, std::string_view output) {
  // "disabled" anywhere in the lowercased output means not enabled, and a failed run never counts
  // as enabled.
  return succeeded && base::to_lower_ascii(base::decode_utf8_lossy(output)).find("disabled") == std::string::npos;
}

bool lpstat_shows_accepting(bool succeeded, std::string_view output) {
  // lpstat reports a rejecting queue as "... not accepting requests ...", which holds the accepting words too.
  std::string text = base::to_lower_ascii(base::decode_utf8_lossy(output));
  return succeeded && text.find("accepting requests") != std::string::npos &&
         text.find("not accepting requests") == std::string::npos;
}

Result<VirtualPrinterStatus> virtual_printer_status() {
  auto listed = list_linux_printers();
  if (!listed) return base::fail(std::move(listed.error()));
  bool exists = std::ranges::any_of(*listed, [](const SystemPrinter& p) { return is_virtual_printer_name(p.name); });
  if (!exists) return VirtualPrinterStatus{.installed = false, .detail = std::string(detail_not_installed)};

  std::string queue(virtual_printer_queue_name);
  // These fail only when lpstat cannot be started. A run that starts but fails makes the queue not
  // ready instead of causing an error.
  auto enabled_query = run_lpstat({"-p", queue});
  if (!enabled_query) return base::fail(Error(enabled_query.error().message).context("query Quorvel Print CUPS state"));
  auto accepting_query = run_lpstat({"-a", queue});
  if (!accepting_query) {
    return base::fail(Error(accepting_query.error().message).context("query Quorvel Print accepting state"));
  }

  bool ready = lpstat_shows_enabled(enabled_query->success(), enabled_query->out) &&
               lpstat_shows_accepting(accepting_query->success(), accepting_query->out);
  // A queue that exists but is not both enabled and accepting reports installed false, with the
  // not-ready detail.
  return VirtualPrinterStatus{.installed = ready, .detail = std::string(ready ? detail_ready : detail_not_ready)};
}

std::string build_quorvel_ppd(std::string_view ppd) {
  std::string joined;
  joined.reserve(ppd.size() + ppd_keyword_block.size() + 1);
  bool first = true;
  for (std::string_view line : split_lines(ppd)) {
    // Lines are rejoined with "\n" alone, so any "\r" endings from the source are dropped.
    if (line.find("quorvel-capture") != std::string_view::npos) continue;
    if (!first) joined += '\n';
    joined += line;
    first = false;
  }
  joined += '\n';

  // The block goes before the last "*% End" comment if there is one, and at the end otherwise. A
  // PPD ending in "*% End of x.ppd" gets the two block lines just above that comment.
  std::size_t end_comment = joined.rfind("*% End");
  if (end_comment == std::string::npos) {
    joined += ppd_keyword_block;
  } else {
    joined.insert(end_comment, ppd_keyword_block);
  }
  return joined;
}

}  // namespace printers
