# cmake -DINPUT=<script> -DOUTPUT=<source> -P embed_script.cmake
# Writes a C++ source whose quorvel_capture_script() returns the script's bytes unchanged.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.
#include \"printers.h\"

namespace printers {
namespace {
constexpr char script_bytes[${size} + 1] = {
    ${bytes}'\\0'};
}  // namespace

std::string_view quorvel_capture_script() { return {script_bytes, ${size}}; }

}  // namespace printers
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
