/*
 * Feeds arbitrary bytes to the ZPL barcode extractor and traps when any barcode it returns has an
 * empty value or format.
 */
#include <cstdint>
#include <string_view>

#include "core/zpl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto barcodes = zpl::extract_barcodes(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& barcode : barcodes) {
    if (barcode.value.empty() || barcode.format.empty()) __builtin_trap();
  }
  return 0;
}
