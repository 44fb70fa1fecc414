#include <cstdint>
#include <string_view>

#include "core/model.h"

// A pending list that reads must write back to text that reads as the same list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto events = model::scan_events_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!events) return 0;
  auto text = model::to_json(*events, model::Layout::Pretty);
  auto again = model::scan_events_from_text(text);
  if (!again || model::to_json(*again, model::Layout::Pretty) != text) __builtin_trap();
  return 0;
}
