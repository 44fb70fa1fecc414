// Barcode fields of a print job read as ZPL: the format of each barcode command and the text of the field
// that follows it. Pure and linear in the job's size; any bytes are accepted.
#pragma once

#include <string_view>
#include <vector>

#include "core/model.h"

namespace zpl {

std::vector<model::DecodedBarcode> extract_barcodes(std::string_view job);

}  // namespace zpl
