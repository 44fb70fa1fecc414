/*
 * Tests zpl::extract_barcodes, which scans a ZPL job for commands started by ^ or ~, keeps the
 * format set by the last ^B selector and pairs it with the next ^FD field to make one
 * DecodedBarcode. The case tables compare the whole list that comes back, in order. code128_value
 * wraps a single field in ^BC^FD…^FS so the value cleanup can be tested alone: trimming, prefixes,
 * >8, underscore hex escapes and invalid UTF-8. The last two tests cover megabyte inputs and a
 * command at every byte offset. PrintTo lets gtest print barcodes readably.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/zpl.h"

namespace model {
// Readable failure output; found by argument-dependent lookup.
inline void PrintTo(const DecodedBarcode& barcode, std::ostream* out) {
  *out << barcode.format << ":" << testing::PrintToString(barcode.value);
}
}  // namespace model

namespace {

using Barcodes = std::vector<model::DecodedBarcode>;

// Each case is one job and the exact list it must yield, with duplicates and order counted, plus a
// label for the failure message.
struct Case {
  const char* what;
  std::string job;
  Barcodes expected;
};

// EXPECT rather than ASSERT lets every case run after one fails, and PrintToString quotes the job
// so control bytes such as 0x1D show in the output.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(zpl::extract_barcodes(c.job), c.expected) << c.what << ": " << testing::PrintToString(c.job);
  }
}

// The value of the one field in "^BC^FD<field>^FS".
std::string code128_value(const std::string& field) {
  // The field is wrapped as Code 128 so any change in the value comes from the field cleanup
  // alone, not from format selection.
  auto barcodes = zpl::extract_barcodes("^BC^FD" + field + "^FS");
  if (barcodes.empty()) return "<none>";
  // A single field must yield one barcode at most; if it yields more, the test fails but the first
  // value is still returned.
  EXPECT_EQ(barcodes.size(), 1u);
  return barcodes[0].value;
}

TEST(Zpl, CommandsAndFormats) {
  expect_cases({
      {"empty", "", {}},
      {"shorter than a command", "^B", {}},
      {"no command bytes", "hello world, no carets here", {}},
      {"PDF bytes", "%PDF-1.7\n1 0 obj << /Type /Catalog >> endobj\n%%EOF", {}},
      {"code 128", "^XA^FO50,50^BCN,100,Y,N^FD12345^FS^XZ", {{"CODE_128", "12345"}}},
      {"tilde starts commands too", "^FO50,50~BCN,100,Y,N~FD12345^FS", {{"CODE_128", "12345"}}},
      {"lower case is no command", "^bc^fd1^fs", {}},
      {"field without a format", "^A0N,30^FDHello^FS", {}},
      {"^FV is no field, ^FS clears", "^BC^FV123^FS^FD9^FS", {}},
      {"a format serves one field", "^BC^FD1^FS^FD2^FS", {{"CODE_128", "1"}}},
      {"^FS clears the format", "^BC^FS^FD1^FS", {}},
      {"~FS clears the format too", "^BC~FS^FD1^FS", {}},
      {"^XZ clears the format", "^BC^XZ^FD1^FS", {}},
      {"a later barcode command replaces", "^BE^BC^FD1^FS", {{"CODE_128", "1"}}},
      {"^BY changes nothing", "^BE^BY2,3,100^FD1^FS", {{"EAN_13", "1"}}},
      {"unknown selectors change nothing", "^BC^B0^B1^B4^BB^Bc^FD1^FS", {{"CODE_128", "1"}}},
      {"QR mode characters stay", "^BQN,2,5^FDQA,12345^FS", {{"QR_CODE", "QA,12345"}}},
      {"field to the end of the input", "^BC^FD123", {{"CODE_128", "123"}}},
      {"tilde FS does not end a field", "^BC^FD123~FS", {{"CODE_128", "123~FS"}}},
      {"caret inside a field is data", "^BC^FDa^b^FS", {{"CODE_128", "a^b"}}},
      {"field of spaces clears the format", "^BC^FD   ^FS^FD1^FS", {}},
      {"empty field at the end", "^BC^FD", {}},
      {"commands in a comment count", "^FX^BC comment ^FS^BE^FX ^FD5^FS", {{"EAN_13", "5"}}},
      {"a caret hides the next command", "^BC^^FD1^FS", {}},
      {"scan resumes behind ^FS",
       "^BC^FD1^FS^BE^FD2^FS~BQ~FD3^FS",
       {{"CODE_128", "1"}, {"EAN_13", "2"}, {"QR_CODE", "3"}}},
      {"same value twice is kept twice", "^BC^FD7^FS^BC^FD7^FS", {{"CODE_128", "7"}, {"CODE_128", "7"}}},
      {"command cut at the end", "^BC^FD1^FS^F", {{"CODE_128", "1"}}},
      {"command bytes at the very end", "^BC^FD1^FS~", {{"CODE_128", "1"}}},
  });
}

TEST(Zpl, FormatTable) {
  const std::pair<char, const char*> table[] = {
      {'2', "ITF"},    {'3', "CODE_39"},  {'7', "PDF_417"}, {'8', "EAN_8"},  {'9', "UPC_E"},       {'A', "CODE_93"},
      {'C', "CODE_128"}, {'E', "EAN_13"}, {'Q', "QR_CODE"}, {'U', "UPC_A"}, {'X', "DATA_MATRIX"},
  };
  for (const auto& [selector, format] : table) {
    // For example, 'Q' builds "^BQN,100^FDv^FS", which must give QR_CODE with value "v"; the
    // "N,100" parameters must not disturb the mapping.
    std::string job = std::string("^B") + selector + "N,100^FDv^FS";
    EXPECT_EQ(zpl::extract_barcodes(job), (Barcodes{{format, "v"}})) << job;
  }
}

TEST(Zpl, FieldValues) {
  struct ValueCase {
    std::string field;
    std::string value;  // "<none>": no barcode
  };
  // The table fixes the order of cleanup: Unicode white space is trimmed, then one ">;", ">:" or
  // ">9" prefix is dropped, then ">8" becomes 0x1D, and only then are _hh escapes decoded, so
  // "_3E8" gives ">8" and is not turned into 0x1D.
  const ValueCase cases[] = {
      {"   ", "<none>"},
      {" >;12345 ", "12345"},
      {">; 12 ", " 12"},  // the space behind the prefix stays: no second trim
      {">:ABC", "ABC"},
      {">9123", "123"},
      {">;", "<none>"},
      {">", ">"},
      {">;>;1", ">;1"},  // one prefix only
      {"a>;1", "a>;1"},  // only at the start
      {">;>8ABC", "\x1D" "ABC"},
      {"A>8B>8>8", "A\x1D" "B\x1D\x1D"},
      {">>88", ">\x1D" "8"},
      {"_41_42", "AB"},
      {"_c3_A9", "\xC3\x83\xC2\xA9"},  // two characters U+00C3 U+00A9, not one letter
      {"_4", "_4"},
      {"_4G", "_4G"},
      {"_", "_"},
      {"__41", "_A"},
      {"_3E8", ">8"},  // ">8" is replaced before the escapes are decoded
      {"_1D", "\x1D"},
      {"_00", std::string(1, '\0')},
      {"\t_20x\xC2\xA0", " x"},  // trimmed before the escape makes a space
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE3\x80\x80 12 \xC2\xA0", "12"},  // Unicode white space is trimmed
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code128_value(c.field), c.value) << testing::PrintToString(c.field);
  }
}

TEST(Zpl, LargeInputsScanLinearly) {
  // Many fields without ^FS after a long run: each field end is searched once.
  std::string job;
  // The last value, "19999", shows that the output keeps the job's order across all 20000 fields.
  for (int i = 0; i < 20000; ++i) job += "^BC^FD" + std::to_string(i) + "^FS";
  auto barcodes = zpl::extract_barcodes(job);
  ASSERT_EQ(barcodes.size(), 20000u);
  EXPECT_EQ(barcodes.back().value, "19999");

  // The carets after ^FD are field data, so the whole 1 MiB run stays one value that reaches the
  // end of the input.
  std::string unterminated = "^BC^FD" + std::string(1 << 20, '^');
  EXPECT_EQ(zpl::extract_barcodes(unterminated), (Barcodes{{"CODE_128", std::string(1 << 20, '^')}}));
  // Each tilde is followed by another tilde, so no command letter ever follows and nothing is
  // found.
  std::string commands(1 << 20, '~');
  EXPECT_TRUE(zpl::extract_barcodes(commands).empty());
}

TEST(Zpl, CommandStartsAtEveryAlignment) {
  // The vectorised search must find a command byte wherever it stands in a block.
  for (std::size_t pad = 0; pad < 140; ++pad) {
    // The prefix moves ~BC through offsets 0 to 139, and the pad % 67 filler moves ^FD on its own;
    // for example, pad 70 gives 70 x's, ~BC, three y's, then ^FD70^FS.
    std::string job = std::string(pad, 'x') + "~BC" + std::string(pad % 67, 'y') + "^FD" + std::to_string(pad) + "^FS";
    EXPECT_EQ(zpl::extract_barcodes(job), (Barcodes{{"CODE_128", std::to_string(pad)}})) << pad;
  }
  // A command start in the last two bytes is not a command.
  for (std::size_t pad = 0; pad < 70; ++pad) {
    // "^F" alone in the last two bytes is too short to be read as a command, so no barcode comes
    // back.
    EXPECT_TRUE(zpl::extract_barcodes(std::string(pad, 'x') + "^F").empty());
  }
}

}  // namespace
