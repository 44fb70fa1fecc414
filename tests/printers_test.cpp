// Printer discovery, the derived PPD, the embedded pre-filter and the administrative steps, without the
// scheduler: parsing tables, and real tools (true, false, lpstat, lpadmin) with stand-ins only for pkexec.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/lower.h"
#include "printers/printers.h"
#include "printers_support.h"

namespace {

using namespace printers;
using namespace printers_testing;
using namespace std::string_literals;

// Fields come out in declaration order with isVirtual in camel case. An empty address becomes
// null, and the quotes inside the port are escaped. The status object gains a display name between
// installed and detail.
TEST(PrintersJson, RecordsInFieldOrderWithNullAddress) {
  std::vector<SystemPrinter> list{
      {.name = "Office", .driver = "", .port = "socket://10.0.0.9", .address = "10.0.0.9:9100", .is_virtual = false},
      {.name = "Quorvel-Print", .driver = "", .port = "usb://X/\"Y\"", .address = std::nullopt, .is_virtual = true},
  };
  EXPECT_EQ(to_json(list),
            R"([{"name":"Office","driver":"","port":"socket://10.0.0.9","address":"10.0.0.9:9100","isVirtual":false},)"
            R"({"name":"Quorvel-Print","driver":"","port":"usb://X/\"Y\"","address":null,"isVirtual":true}])");
  EXPECT_EQ(to_json(std::vector<SystemPrinter>{}), "[]");
  EXPECT_EQ(to_json(VirtualPrinterStatus{.installed = true, .detail = std::string(detail_ready)}),
            R"({"installed":true,"name":"Quorvel Print","detail":"Ready. Original PDF jobs are captured before the )"
            R"(physical printer driver renders them."})");
}

// A blank and a hyphen are both accepted between the two words, and ASCII letters match in any
// case.
TEST(PrintersNames, VirtualNameComparesOnlyAsciiLettersWithoutCase) {
  for (const char* name : {"Quorvel Print", "Quorvel-Print", "quorvel-print", "QUORVEL-PRINT", "qUORVEL pRINT"}) {
    EXPECT_TRUE(is_virtual_printer_name(name)) << name;
  }
  // Dotted capital I, dotless i, an en dash, an underscore, blanks: all must match exactly.
  for (const char* name : {"Quorvel_Print", "Quorvel-Print ", " Quorvel-Print", "Quorvel\u2013Print",
                           "QUORVEL-PR\u0130NT", "Quorvel-Pr\u0131nt", "Quorvel", "Quorvel-Print2", ""}) {
    EXPECT_FALSE(is_virtual_printer_name(name)) << name;
  }
}

TEST(PrintersListing, AddressesFromDeviceUris) {
  struct Case {
    const char* uri;
    std::optional<std::string> address;
  };
  for (const auto& [uri, address] : std::vector<Case>{
           {"socket://192.168.1.50", "192.168.1.50:9100"},
           {"socket://192.168.1.50:9101/", "192.168.1.50:9101"},
           {"socket://[::1]:9100", "[::1]:9100"},
           {"socket://host?x", "host?x:9100"},
           {"socket://", std::nullopt},
           {"socket:///x", std::nullopt},
           {"SOCKET://h", std::nullopt},
           {"usb://Vendor/Model", std::nullopt},
           {"ipp://h:631/printers/x", std::nullopt},
       }) {
    EXPECT_EQ(address_from_device_uri(uri), address) << uri;
  }
}

// Only lines starting exactly with lower-case "device for " count; the name ends at the first ":
// ". Lines with upper-case "Device" or without the separator are skipped, and so are /dev/null
// devices in either spelling, while /dev/null2 is kept. An empty name is kept. A CR before LF is
// stripped, and an invalid byte becomes U+FFFD.
TEST(PrintersListing, ParsesDeviceLinesAndSkipsTheRest) {
  std::string output =
      "device for Office: socket://10.0.0.9\r\n"
      "printer Office is idle.\n"
      "Device for Upper: socket://1.2.3.4\n"
      "device for NoSeparator:socket://1.2.3.4\n"
      "device for Label: usb://Vendor/Model\n"
      "device for Null: file:///dev/null\n"
      "device for Null2: ///dev/null\n"
      "device for Kept: file:///dev/null2\n"
      "device for : \n"
      "device for Colon: a: b\n"
      "device for Bad\xff: lpd://h\n"
      "device for Tail: socket://t\r";
  std::vector<SystemPrinter> expected{
      {.name = "", .driver = "", .port = "", .address = std::nullopt, .is_virtual = false},
      {.name = "Bad\uFFFD", .driver = "", .port = "lpd://h", .address = std::nullopt, .is_virtual = false},
      {.name = "Colon", .driver = "", .port = "a: b", .address = std::nullopt, .is_virtual = false},
      {.name = "Kept", .driver = "", .port = "file:///dev/null2", .address = std::nullopt, .is_virtual = false},
      {.name = "Label", .driver = "", .port = "usb://Vendor/Model", .address = std::nullopt, .is_virtual = false},
      {.name = "Office", .driver = "", .port = "socket://10.0.0.9", .address = "10.0.0.9:9100", .is_virtual = false},
      // A carriage return without a line feed after it belongs to the line.
      {.name = "Tail", .driver = "", .port = "socket://t\r", .address = "t\r:9100", .is_virtual = false},
  };
  EXPECT_EQ(printers_from_lpstat(output), expected);
  // Empty output and blank lines give no printers.
  EXPECT_TRUE(printers_from_lpstat("").empty());
  EXPECT_TRUE(printers_from_lpstat("\n\n").empty());
}

// The sort is stable: names with equal lower-case keys keep their input order, so "Alpha" and
// "alpha" swap places between the two inputs.
TEST(PrintersListing, SortsStablyByUnicodeLowerCaseName) {
  auto names = [](std::string_view output) {
    std::vector<std::string> result;
    for (const auto& printer : printers_from_lpstat(output)) result.push_back(printer.name);
    return result;
  };
  EXPECT_EQ(names("device for beta: x\ndevice for Alpha: x\ndevice for alpha: x\n"),
            (std::vector<std::string>{"Alpha", "alpha", "beta"}));
  EXPECT_EQ(names("device for alpha: x\ndevice for Alpha: x\n"), (std::vector<std::string>{"alpha", "Alpha"}));
  // Lower-cased non-ASCII letters sort by code point, after every ASCII letter.
  EXPECT_EQ(names("device for \u00c9tiquette: x\ndevice for zebra: x\ndevice for \u00e9cran: x\n"),
            (std::vector<std::string>{"zebra", "\u00e9cran", "\u00c9tiquette"}));
  // Z sorts before the lower-cased a only when case is ignored.
  EXPECT_EQ(names("device for Zeta: x\ndevice for apple: x\n"), (std::vector<std::string>{"apple", "Zeta"}));
}

// The flag comes from the name check alone, so the underscore spelling is not virtual.
TEST(PrintersListing, MarksVirtualQueues) {
  auto listed = printers_from_lpstat(
      "device for quorvel-print: ipp://a\ndevice for QUORVEL-PRINT: ipp://b\ndevice for Quorvel_Print: ipp://c\n");
  ASSERT_EQ(listed.size(), 3U);
  EXPECT_TRUE(listed[0].is_virtual);
  EXPECT_TRUE(listed[1].is_virtual);
  EXPECT_FALSE(listed[2].is_virtual);
}

TEST(UnicodeLowerCase, FullMappingIndependentOfLocale) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& [in, out] : std::vector<Case>{
           {"ABC-xyz 09", "abc-xyz 09"},
           {"\u00c9TIQUETTE", "\u00e9tiquette"},
           {"\u0130", "i\u0307"},                                     // dotted capital I becomes two code points
           {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
           {"\u03a3", "\u03c3"},                                      // a lone sigma is not word-final
           {"\u03a3\u0391", "\u03c3\u03b1"},
           {"\u01c5", "\u01c6"},  // title-case digraph
           {"\u212a", "k"},       // Kelvin sign
           {"\u00df", "\u00df"},
           // Cased characters that are not letters: Roman numerals, circled letters, ordinal indicators.
           {"\u2160\u216b", "\u2170\u217b"},
           {"\u24b6\u24cf", "\u24d0\u24e9"},
           {"\u2160\u03a3", "\u2170\u03c2"},
           {"\u03b1\u03a3\u00aa", "\u03b1\u03c3\u00aa"},
           {"\u03b1\u055f\u03a3", "\u03b1\u055f\u03c2"},  // the Armenian abbreviation mark is word-inner
       }) {
    EXPECT_EQ(base::to_lower_unicode(in), out) << in;
  }
}

// The first argument is whether the lpstat command succeeded. When it is false, the result is
// false whatever the text says. Text containing the disabled word in any case gives false.
TEST(PrintersStatus, EnabledAndAcceptingWordsInAnyAsciiCase) {
  EXPECT_TRUE(lpstat_shows_enabled(true, "printer Quorvel-Print is idle.  enabled since Mon"));
  EXPECT_FALSE(lpstat_shows_enabled(true, "printer Quorvel-Print DisAbled since Mon -\n\tPaused"));
  EXPECT_FALSE(lpstat_shows_enabled(false, "printer Quorvel-Print is idle."));

  EXPECT_TRUE(lpstat_shows_accepting(true, "Quorvel-Print accepting requests since Mon"));
  EXPECT_TRUE(lpstat_shows_accepting(true, "Quorvel-Print ACCEPTING Requests since Mon"));
  EXPECT_FALSE(lpstat_shows_accepting(false, "Quorvel-Print accepting requests since Mon"));
  EXPECT_FALSE(lpstat_shows_accepting(true, ""));
  // A rejecting queue: lpstat's own words for it contain the accepting words.
  EXPECT_FALSE(lpstat_shows_accepting(true, "Quorvel-Print not accepting requests since Mon -\n\tRejecting"));
}

// CRLF becomes LF and a missing final newline is added. The block goes right before the last "*%
// End", even inside a line. An existing pre-filter line is dropped, and other lines stay. Without
// an End marker the block is appended, and empty input gives "\n" plus the block.
TEST(PrintersPpd, DerivesTheKeywordBlockIntoThePpd) {
  const std::string block =
      "*% Quorvel original-document capture before printer rendering\n"
      "*cupsPreFilter: \"application/pdf 0 quorvel-capture\"\n";
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& [in, out] : std::vector<Case>{
           {"A\r\nB\r\n*% End of x.ppd\r\n", "A\nB\n" + block + "*% End of x.ppd\n"},
           {"*% End one\nX\n*% End two\n", "*% End one\nX\n" + block + "*% End two\n"},
           {"A\nKey: x*% End y\nZ", "A\nKey: x" + block + "*% End y\nZ\n"},
           {"A\n*cupsPreFilter: \"application/pdf 0 quorvel-capture\"\n*% Quorvel original-document capture before "
            "printer rendering\nB",
            "A\n*% Quorvel original-document capture before printer rendering\nB\n" + block},
           {"", "\n" + block},
           {"\n", "\n" + block},
           {"A\rB", "A\rB\n" + block},
           {"A\n\nB\n", "A\n\nB\n" + block},
           // ISO-Latin-1 (the format's default) and any other bytes stay exactly as they were.
           {"*ModelName: \"Caf\xe9 \xa9\"\r\n\xff\x80\x00\n*% End"s,
            "*ModelName: \"Caf\xe9 \xa9\"\n\xff\x80\x00\n"s + block + "*% End\n"},
       }) {
    EXPECT_EQ(build_quorvel_ppd(in), out) << in;
  }
}

TEST(PrintersPrefilter, ProgramCarriesTheScriptByteForByte) {
  // QP_SOURCE_DIR points at the source tree, so the script compiled into the program must equal
  // the file on disk.
  std::string on_disk = read_file(fs::path(QP_SOURCE_DIR) / "src/printers/quorvel-capture.py");
  ASSERT_FALSE(on_disk.empty());
  EXPECT_EQ(quorvel_capture_script(), on_disk);
  EXPECT_TRUE(quorvel_capture_script().starts_with("#!/usr/bin/python3\n"));
}

// With real tools hidden, lpstat cannot start. The status fails with the same outermost error
// because it runs the listing first.
TEST(PrintersListing, LpstatMissing) {
  StandIns tools;
  tools.hide_real_tools();
  auto listed = list_linux_printers();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().full(),
            "CUPS client tools are missing. Install the cups-client package, then reopen Quorvel Print.");
  // The status lists first and fails the same way.
  auto status = virtual_printer_status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().outermost(), listed.error().outermost());
}

TEST(PrintersListing, FailedQueryCarriesTheTrimmedErrorStream) {
  // A socket path that does not exist makes the real lpstat fail. Its stderr, trimmed, is appended
  // to the message.
  ScopedEnv no_scheduler("CUPS_SERVER", "/nonexistent/qp-cups.sock");
  auto listed = list_linux_printers();
  ASSERT_FALSE(listed);
  // lpstat runs in the C locale, so its words are English on any desktop.
  EXPECT_EQ(listed.error().full(), "CUPS printer query failed: lpstat: Scheduler is not running.");

  StandIns tools;
  // Stderr holding only blanks trims to nothing, leaving an empty tail after the colon.
  tools.add("lpstat", "echo ' \t' >&2; exit 3");
  EXPECT_EQ(list_linux_printers().error().full(), "CUPS printer query failed: ");
}

// CUPS translates whenever LC_MESSAGES or LANG names a language, even under LC_ALL=C: every one is set.
TEST(PrintersListing, LpstatRunsInTheCLocaleWithEmptyInput) {
  ScopedEnv all("LC_ALL", "de_DE.UTF-8");
  ScopedEnv messages("LC_MESSAGES", "de_DE.UTF-8");
  ScopedEnv lang("LANG", "fr_FR.UTF-8");
  ScopedEnv language("LANGUAGE", "de:fr");
  StandIns tools;
  tools.add("lpstat", "read line && exit 9; echo \"device for $LC_ALL $LC_MESSAGES $LANG ${LANGUAGE-none}: x\"");
  auto listed = list_linux_printers();
  ASSERT_TRUE(listed) << listed.error().full();
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().name, "C C C none");
}

// lpstat's answer on a machine without any queue is an empty list, for the listing, the status and a removal
// of the only queue; any other failure of the query stays one.
TEST(PrintersListing, NoDestinationsIsAnEmptyList) {
  StandIns tools;
  // Exit status 1 with this text is the no-queue answer. lpadmin exits 0, so the removal succeeds
  // and then reads the empty list.
  tools.add("lpstat", "echo 'lpstat: No destinations added.' >&2; exit 1");
  tools.add_exiting("lpadmin", 0);
  auto listed = list_linux_printers();
  ASSERT_TRUE(listed) << listed.error().full();
  EXPECT_TRUE(listed->empty());
  const VirtualPrinterStatus not_installed{.installed = false, .detail = std::string(detail_not_installed)};
  auto status = virtual_printer_status();
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_EQ(*status, not_installed);
  auto removed = remove_virtual_printer();
  ASSERT_TRUE(removed) << removed.error().full();
  EXPECT_EQ(*removed, not_installed);

  // The same text with exit status 2 stays a query failure.
  tools.add("lpstat", "echo 'lpstat: No destinations added.' >&2; exit 2");
  EXPECT_EQ(list_linux_printers().error().full(), "CUPS printer query failed: lpstat: No destinations added.");
}

// lpstat stand-ins listing the virtual queue under another spelling; a query "breaks" by making lpstat
// unstartable for the next one.
TEST(PrintersStatus, QueriesTheQueueByItsCupsNameAndNamesTheQueryThatCouldNotStart) {
  struct Case {
    const char* enabled;    // shell for `lpstat -p`
    const char* accepting;  // shell for `lpstat -a`
    bool break_after_listing;
    std::string result;  // the detail, or the outermost error
  };
  const char* idle = "echo 'printer Quorvel-Print is idle.  enabled since Mon'";
  const char* accepting = "echo 'Quorvel-Print accepting requests since Mon'";
  const std::string all_three = "lpstat -v\nlpstat -p Quorvel-Print\nlpstat -a Quorvel-Print\n";
  // Exit status 1 means not ready even when the text reads idle or accepting. The listing spells
  // the queue QUORVEL-PRINT, yet the queries use the fixed name, as all_three shows.
  for (const auto& c : std::vector<Case>{
           {idle, accepting, false, std::string(detail_ready)},
           {"echo 'printer Quorvel-Print is idle.'; exit 1", accepting, false, std::string(detail_not_ready)},
           {idle, "echo 'Quorvel-Print accepting requests'; exit 1", false, std::string(detail_not_ready)},
           {idle, accepting, true, "query Quorvel Print CUPS state"},
           {"/bin/chmod -x \"$0\"", accepting, false, "query Quorvel Print accepting state"},
       }) {
    SCOPED_TRACE(c.result);
    StandIns tools;
    tools.add("lpstat", std::string("case $1 in\n") + "-v) echo 'device for QUORVEL-PRINT: ipp://h/x'" +
                            (c.break_after_listing ? "; /bin/chmod -x \"$0\"" : "") + ";;\n-p) " + c.enabled +
                            ";;\n-a) " + c.accepting + ";;\nesac");
    tools.hide_real_tools();
    auto status = virtual_printer_status();
    if (status) {
      EXPECT_EQ(status->detail, c.result);
      // installed is true only when the detail is the ready one.
      EXPECT_EQ(status->installed, c.result == detail_ready);
      EXPECT_EQ(tools.calls(), all_three);
    } else {
      EXPECT_EQ(status.error().outermost(), c.result);
      // Two links: the query's context and the cause of the failed start underneath it.
      EXPECT_EQ(status.error().chain().size(), 2U);
    }
  }
}

// The tool runs directly first. Only when it fails or cannot start is it retried once through
// pkexec with the same arguments. A pkexec exit status like 126 gives the approval message. A
// missing pkexec gives "run elevated" plus the step.
TEST(PrintersAdmin, RetriesOnceThroughPkexec) {
  struct Case {
    const char* tool;
    int pkexec_status;  // -1: pkexec does not exist
    const char* error;  // empty: success
    const char* calls;
  };
  for (const auto& c : std::vector<Case>{
           {"true", 0, "", ""},
           {"false", 0, "", "pkexec false -a b c\n"},
           {"qp-no-such-tool", 0, "", "pkexec qp-no-such-tool -a b c\n"},
           {"false", 126, "do a step failed; administrator approval may be required", "pkexec false -a b c\n"},
           {"false", -1, "run elevated do a step", ""},
       }) {
    SCOPED_TRACE(std::string(c.tool) + " / pkexec " + std::to_string(c.pkexec_status));
    StandIns tools;
    if (c.pkexec_status >= 0) {
      tools.add_exiting("pkexec", c.pkexec_status);
    } else {
      tools.add("true", "exit 0");
      tools.add("false", "exit 1");
      tools.hide_real_tools();
    }
    auto done = run_linux_admin(c.tool, {"-a", "b", "c"}, "do a step");
    if (*c.error == '\0') {
      EXPECT_TRUE(done) << done.error().full();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().outermost(), c.error);
    }
    std::string calls = tools.calls();
    if (c.pkexec_status < 0) calls = calls.substr(calls.find('\n') + 1);  // the direct run of the stand-in
    EXPECT_EQ(calls, c.calls);
  }
}

// pkexec cannot start, so the outer error names the tool while the system error stays as its
// cause. The repair command adds the virtual queue's name as its argument.
TEST(PrintersAdmin, PkexecMissingKeepsTheSystemErrorAsCause) {
  StandIns tools;
  tools.add_exiting("cupsaccept", 1);
  tools.hide_real_tools();
  auto done = run_cups_repair_command("cupsaccept");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().outermost(), "run elevated cupsaccept");
  EXPECT_EQ(done.error().chain().size(), 2U);
  EXPECT_EQ(tools.calls(), "cupsaccept Quorvel-Print\n");
}

TEST(PrintersAdmin, RepairCommandNamesItsTool) {
  StandIns tools;
  tools.add_exiting("cupsenable", 1);
  tools.add_exiting("pkexec", 1);
  auto done = run_cups_repair_command("cupsenable");
  ASSERT_FALSE(done);
  // Both calls fail. The message names the tool, and the log shows the direct call followed by one
  // pkexec retry.
  EXPECT_EQ(done.error().full(), "cupsenable failed; administrator approval may be required");
  EXPECT_EQ(tools.calls(), "cupsenable Quorvel-Print\npkexec cupsenable Quorvel-Print\n");
}

TEST(PrintersSetup, RefusesItselfAndBlankTargetsBeforeListing) {
  StandIns tools;
  tools.add_exiting("lpstat", 1);
  // The name is trimmed first, including U+3000 and a newline, and then matched against the
  // virtual name.
  for (const char* target : {"quorvel-print", " QUORVEL-PRINT\t", "\u3000Quorvel Print\n"}) {
    auto result = install_virtual_printer(target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), "Quorvel Print cannot forward to itself") << target;
  }
  // Blank targets, including U+00A0, are refused.
  for (const char* target : {"", "  \t\u00a0\n"}) {
    auto result = install_virtual_printer(target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().full(), "choose the physical printer to forward to first");
  }
  // Neither check runs lpstat.
  EXPECT_EQ(tools.calls(), "");
}

TEST(PrintersSetup, ListingErrorIsReturnedUnchanged) {
  StandIns tools;
  tools.hide_real_tools();
  auto result = install_virtual_printer("Office");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full(),
            "CUPS client tools are missing. Install the cups-client package, then reopen Quorvel Print.");
}

// The pkexec retry fails, and lpstat is never called afterwards: the log holds only the pkexec
// line.
TEST(PrintersRemoval, FailsWhenTheElevatedRetryFails) {
  // Without a scheduler the real lpadmin fails, so the retry runs.
  ScopedEnv no_scheduler("CUPS_SERVER", "/nonexistent/qp-cups.sock");
  StandIns tools;
  tools.add_exiting("pkexec", 1);
  tools.add_exiting("lpstat", 0);
  auto removed = remove_virtual_printer();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().full(), "removing Quorvel Print from CUPS failed");
  EXPECT_EQ(tools.calls(), "pkexec lpadmin -x Quorvel-Print\n");
}

// Both the direct lpadmin and the missing pkexec fail, so the outer error names the elevated
// removal step.
TEST(PrintersRemoval, PkexecMissing) {
  ScopedEnv no_scheduler("CUPS_SERVER", "/nonexistent/qp-cups.sock");
  StandIns tools;
  tools.add_exiting("lpadmin", 1);
  tools.hide_real_tools();
  auto removed = remove_virtual_printer();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().outermost(), "run elevated CUPS printer removal");
}

// After the approved retry, lpstat -v is run. A listing without the virtual queue reports it as
// not installed.
TEST(PrintersRemoval, ApprovedRetryThenReportsTheStatus) {
  StandIns tools;
  tools.add_exiting("lpadmin", 1);
  tools.add_exiting("pkexec", 0);
  tools.add("lpstat", "echo 'device for Office: socket://h'");
  auto removed = remove_virtual_printer();
  ASSERT_TRUE(removed) << removed.error().full();
  EXPECT_FALSE(removed->installed);
  EXPECT_EQ(removed->detail, detail_not_installed);
  EXPECT_EQ(tools.calls(), "lpadmin -x Quorvel-Print\npkexec lpadmin -x Quorvel-Print\nlpstat -v\n");
}

}  // namespace
