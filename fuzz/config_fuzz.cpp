#include <cstdint>
#include <string_view>

#include "core/model.h"

// A config that reads must write back to text that reads as the same config.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto config = model::app_config_from_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  auto again = model::app_config_from_text(model::to_json(*config, model::Layout::Pretty));
  if (!again || !(*again == *config)) __builtin_trap();
  return 0;
}
