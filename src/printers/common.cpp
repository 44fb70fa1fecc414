// What both platforms' printer modules share: the records' JSON forms and the virtual printer's names.
#include <fmt/format.h>

#include "base/json.h"
#include "base/lower.h"
#include "printers/printers.h"

namespace printers {
namespace {

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  // Comparing the sizes first avoids making the two lowered copies when the lengths already
  // differ.
  return a.size() == b.size() && base::to_lower_ascii(a) == base::to_lower_ascii(b);
}

// Writes the same object for the single and the list forms of to_json, with the keys always in
// this order.
void write_printer(base::json::Writer& out, const SystemPrinter& printer) {
  out.begin_object();
  out.key("name");
  out.string(printer.name);
  out.key("driver");
  out.string(printer.driver);
  out.key("port");
  out.string(printer.port);
  out.key("address");
  out.optional_string(printer.address);
  out.key("isVirtual");
  out.boolean(printer.is_virtual);
  out.end_object();
}

}  // namespace

std::string to_json(const SystemPrinter& printer) {
  base::json::Writer out(false);
  write_printer(out, printer);
  return out.take();
}

std::string to_json(const std::vector<SystemPrinter>& printers) {
  base::json::Writer out(false);
  out.begin_array();
  // An empty vector yields an empty JSON array.
  for (const auto& printer : printers) write_printer(out, printer);
  out.end_array();
  return out.take();
}

std::string to_json(const VirtualPrinterStatus& status) {
  base::json::Writer out(false);
  out.begin_object();
  out.key("installed");
  out.boolean(status.installed);
  out.key("name");
  out.string(status.name);
  out.key("detail");
  out.string(status.detail);
  out.end_object();
  return out.take();
}

// Either the display name or the queue name counts, with case ignored. The Linux listing uses this
// to set is_virtual, and setup uses it to refuse forwarding to itself.
bool is_virtual_printer_name(std::string_view name) {
  return equals_ascii_case_insensitive(name, virtual_printer_display_name) ||
         equals_ascii_case_insensitive(name, virtual_printer_queue_name);
}

}  // namespace printers
