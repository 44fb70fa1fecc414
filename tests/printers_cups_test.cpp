// Printer integration against the real CUPS scheduler: a physical test queue with CUPS's sample ZPL driver
// printing to a loopback sink, the virtual queue set up for real, and a PDF printed through it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/lower.h"
#include "base/process.h"
#include "capture/capture.h"
#include "printers/printers.h"
#include "printers_support.h"
#include "core/state.h"
#include "support/recording_app_handle.h"

namespace {

using namespace printers;
using namespace printers_testing;
using namespace std::chrono_literals;

constexpr auto capture_wait = 20s;

struct ToolRun {
  bool succeeded = false;
  std::string out;
};

// Runs a command with both output streams piped and collects stdout. Only LC_ALL is set to C here,
// so LC_MESSAGES and LANG from the test still reach the child; the translated-desktop test depends
// on that to see CUPS answer in German.
ToolRun tool(std::vector<std::string> argv) {
  base::ProcessRequest request;
  request.argv = std::move(argv);
  request.stdout_mode = base::Stream::Pipe;
  request.stderr_mode = base::Stream::Pipe;
  request.env = {{"LC_ALL", "C"}};
  auto run = base::run_process(request);
  // A command that could not be started gives a default ToolRun: succeeded is false and out is
  // empty, the same as a failed run with no output.
  if (!run) return {};
  return {run->success(), run->out};
}

// lpstat -v with a queue name succeeds only when CUPS knows that queue, so this checks presence
// without parsing any output.
bool queue_exists(const std::string& name) { return tool({"lpstat", "-v", name}).succeeded; }

// Accepts every connection and reads it to the end, so that jobs sent to it complete.
class LoopbackSink {
 public:
  LoopbackSink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      // Throwing here fails the fixture's construction, so no test runs with a device URI that
      // points at no listener.
      throw std::runtime_error("loopback sink failed");
    }
    port_ = ntohs(address.sin_port);
    // Started last, so serve() only ever sees a listener that is bound and listening.
    thread_ = std::thread([this] { serve(); });
  }
  // Order matters: shutdown makes the blocked accept4 fail, serve() returns, join waits for it,
  // and only then is the descriptor closed, so the thread never uses a closed descriptor.
  ~LoopbackSink() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(listener_);
  }
  // The thread captures this and the object owns the listening descriptor, so a copy would share
  // both.
  LoopbackSink(const LoopbackSink&) = delete;
  LoopbackSink& operator=(const LoopbackSink&) = delete;

  [[nodiscard]] int port() const { return port_; }

 private:
  // Handles one connection at a time and reads until EOF or an error, so whatever a CUPS backend
  // sends is fully consumed. A failed accept4 ends the loop; that is how the destructor stops the
  // thread.
  void serve() const {
    for (;;) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      char buffer[65536];
      while (::read(connection, buffer, sizeof buffer) > 0) {
      }
      ::close(connection);
    }
  }

  // Stays -1 until the constructor's socket call.
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class PrintersCups : public ::testing::Test {
 protected:
  void SetUp() override {
    // TearDown deletes the virtual queue unconditionally, so a queue that already exists would be
    // lost. The test refuses to start rather than remove it.
    ASSERT_FALSE(queue_exists(std::string(virtual_printer_queue_name)))
        << "a Quorvel-Print queue already exists on this machine; these tests need it absent";
    add_queue(queue_, device_);
  }

  // Results are ignored: removing a queue that is already gone just fails quietly. The virtual
  // queue is removed even when a test only created it through install_virtual_printer.
  void TearDown() override {
    for (const auto& name : added_) tool({"lpadmin", "-x", name});
    tool({"lpadmin", "-x", std::string(virtual_printer_queue_name)});
  }

  // lpadmin -E enables the queue and makes it accept jobs. With a driver, CUPS's sample PPD is
  // attached, so CUPS stores a PPD for the queue that install_virtual_printer can derive from.
  // Without a driver, the queue is raw. The name is recorded only after lpadmin succeeds, because
  // ASSERT returns early.
  void add_queue(const std::string& name, const std::string& device, bool with_driver = true) {
    std::vector<std::string> argv{"lpadmin", "-p", name, "-E", "-v", device};
    if (with_driver) argv.insert(argv.end(), {"-m", "drv:///sample.drv/zebra.ppd"});
    ASSERT_TRUE(tool(argv).succeeded) << name;
    added_.push_back(name);
  }

  // Uses EXPECT so the caller's comparison still runs. On error it returns a default status, which
  // then also fails that comparison.
  static VirtualPrinterStatus status() {
    auto result = virtual_printer_status();
    EXPECT_TRUE(result) << result.error().full();
    return result.value_or(VirtualPrinterStatus{});
  }

  // Declared before device_, whose initializer reads sink_.port(); members are initialized in
  // declaration order.
  LoopbackSink sink_;
  // Unique per test process, and every extra queue in a test uses it as a prefix.
  std::string queue_ = "qp-test-" + std::to_string(::getpid());
  std::string device_ = "socket://127.0.0.1:" + std::to_string(sink_.port());
  std::vector<std::string> added_;
};

// Three raw extra queues: one socket URI without a port, one USB device, and one that prints to
// /dev/null. Only the first two appear in the expected list, so a /dev/null device is left out of
// the listing.
TEST_F(PrintersCups, ListsQueuesWithTheirDevicesAndAddresses) {
  add_queue(queue_ + "-default-port", "socket://127.0.0.1", false);
  add_queue(queue_ + "-usb", "usb://Vendor/Model", false);
  add_queue(queue_ + "-null", "file:///dev/null", false);

  auto listed = list_linux_printers();
  ASSERT_TRUE(listed) << listed.error().full();
  std::vector<SystemPrinter> ours;
  // The filter keeps names starting with queue_. For pid 123, the expected order is qp-test-123,
  // qp-test-123-default-port, qp-test-123-usb.
  std::ranges::copy_if(*listed, std::back_inserter(ours), [&](const auto& p) { return p.name.starts_with(queue_); });
  std::vector<SystemPrinter> expected{
      {.name = queue_, .driver = "", .port = device_, .address = device_.substr(9), .is_virtual = false},
      {.name = queue_ + "-default-port",
       .driver = "",
       .port = "socket://127.0.0.1",
       .address = "127.0.0.1:9100",
       .is_virtual = false},
      {.name = queue_ + "-usb",
       .driver = "",
       .port = "usb://Vendor/Model",
       .address = std::nullopt,
       .is_virtual = false},
  };
  EXPECT_EQ(ours, expected);
  // The order is checked across every queue on the machine, not only this test's queues.
  EXPECT_TRUE(std::ranges::is_sorted(*listed, {}, [](const auto& p) { return base::to_lower_unicode(p.name); }));
}

TEST_F(PrintersCups, StatusInEachState) {
  EXPECT_EQ(status(), (VirtualPrinterStatus{.installed = false, .detail = std::string(detail_not_installed)}));

  // A plain queue with the virtual name counts as ready. The status looks only at the CUPS state
  // of that name, not at its PPD or filter.
  add_queue(std::string(virtual_printer_queue_name), device_);
  const VirtualPrinterStatus ready{.installed = true, .detail = std::string(detail_ready)};
  const VirtualPrinterStatus not_ready{.installed = false, .detail = std::string(detail_not_ready)};
  EXPECT_EQ(status(), ready);

  ASSERT_TRUE(tool({"cupsdisable", "Quorvel-Print"}).succeeded);
  EXPECT_EQ(status(), not_ready);
  // Re-enabled before rejecting, so the next check covers a rejecting queue on its own.
  ASSERT_TRUE(tool({"cupsenable", "Quorvel-Print"}).succeeded);
  ASSERT_TRUE(tool({"cupsreject", "Quorvel-Print"}).succeeded);
  EXPECT_EQ(status(), not_ready);
  ASSERT_TRUE(tool({"cupsaccept", "Quorvel-Print"}).succeeded);
  EXPECT_EQ(status(), ready);
}

// Set-up failures, each with places of the test's own; the temporary files never outlive the call.
TEST_F(PrintersCups, SetupFailuresStopAtTheirStep) {
  // Every place points into the temporary folder. The temp, libexec and ppd folders exist; lib and
  // spool do not.
  TempDir dir;
  fs::create_directories(dir / "temp");
  fs::create_directories(dir / "libexec");
  fs::create_directories(dir / "ppd");
  base::SystemPlaces places{
      .cups_capture_spool = dir / "spool",
      .cups_filter_dirs = {dir / "lib", dir / "libexec"},
      .cups_ppd_dir = dir / "ppd",
      .temp_dir = dir / "temp",
  };

  // The blanks are trimmed (the error quotes the name without them), but the case is kept, so the
  // upper-case name matches no queue.
  auto wrong_case = install_virtual_printer(" QP-TEST-" + std::to_string(::getpid()) + " ", places);
  ASSERT_FALSE(wrong_case);
  EXPECT_EQ(wrong_case.error().full(),
            "selected printer 'QP-TEST-" + std::to_string(::getpid()) + "' is not installed or available in CUPS");

  base::SystemPlaces no_filter_folder = places;
  no_filter_folder.cups_filter_dirs = {dir / "lib"};
  auto no_folder = install_virtual_printer(queue_, no_filter_folder);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().full(), "CUPS filter directory was not found");
  EXPECT_FALSE(fs::exists(dir / "spool"));

  // The second filter folder is used when the first is missing; the PPD check comes after the spool.
  auto no_ppd = install_virtual_printer("\t" + queue_ + " ", places);
  ASSERT_FALSE(no_ppd);
  EXPECT_EQ(
      no_ppd.error().full(),
      "CUPS PPD for '" + queue_ +
          "' was not found; Quorvel needs the installed printer definition to preserve browser print capabilities");
  // The filter and the spool were written before the PPD check failed, and they stay.
  EXPECT_EQ(read_file(dir / "libexec/quorvel-capture"), quorvel_capture_script());
  EXPECT_EQ(mode_of(dir / "libexec/quorvel-capture"), 0755U);
  EXPECT_EQ(mode_of(dir / "spool"), 0777U);

  // A directory in place of the PPD exists but cannot be read as a file, so the failure comes from
  // the read step, named in the outermost error.
  fs::create_directory(dir / "ppd" / (queue_ + ".ppd"));
  auto unreadable_ppd = install_virtual_printer(queue_, places);
  ASSERT_FALSE(unreadable_ppd);
  EXPECT_EQ(unreadable_ppd.error().outermost(),
            "read target printer PPD " + (dir / "ppd" / (queue_ + ".ppd")).string());

  // Temporary files are removed even when install fails, and no virtual queue is created.
  EXPECT_TRUE(fs::is_empty(dir / "temp"));
  EXPECT_FALSE(queue_exists(std::string(virtual_printer_queue_name)));
}

// A desktop in another language: CUPS's tools would answer in it, yet the listing and the status read right.
TEST_F(PrintersCups, ListsAndReadsTheStatusOnATranslatedDesktop) {
  ScopedEnv messages("LC_MESSAGES", "de_DE.UTF-8");
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  ScopedEnv language("LANGUAGE", "de");
  // Precondition: even with tool() setting LC_ALL=C, lpstat must answer in German. Otherwise the
  // locale is missing and the test would prove nothing.
  ASSERT_NE(tool({"lpstat", "-v"}).out.find("Ger\u00e4t f\u00fcr"), std::string::npos)
      << "the de_DE.UTF-8 locale is not installed (scripts/setup.sh makes it)";

  auto listed = list_linux_printers();
  ASSERT_TRUE(listed) << listed.error().full();
  // The fixture's queue is still found in the translated output.
  EXPECT_NE(std::ranges::find(*listed, queue_, &SystemPrinter::name), listed->end());

  add_queue(std::string(virtual_printer_queue_name), device_);
  EXPECT_EQ(status(), (VirtualPrinterStatus{.installed = true, .detail = std::string(detail_ready)}));
  ASSERT_TRUE(tool({"cupsdisable", "Quorvel-Print"}).succeeded);
  EXPECT_EQ(status(), (VirtualPrinterStatus{.installed = false, .detail = std::string(detail_not_ready)}));
}

// Without any queue CUPS answers "No destinations added." and a failure status: that is an empty list, also
// right after the virtual queue, the only one, was removed.
TEST_F(PrintersCups, NoQueueAtAllIsAnEmptyList) {
  // The fixture's queues are removed first and added_ is cleared, so TearDown does not try to
  // remove them again.
  for (const auto& name : added_) tool({"lpadmin", "-x", name});
  added_.clear();
  // lpstat -v succeeds only when some queue exists, so success here means queues the test does not
  // own remain.
  if (tool({"lpstat", "-v"}).succeeded) GTEST_SKIP() << "this machine has print queues of its own";

  const VirtualPrinterStatus not_installed{.installed = false, .detail = std::string(detail_not_installed)};
  auto listed = list_linux_printers();
  ASSERT_TRUE(listed) << listed.error().full();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(status(), not_installed);

  // The virtual queue is added as the only queue. After its removal, lpstat again reports no
  // destinations, which must still give not installed.
  add_queue(std::string(virtual_printer_queue_name), device_);
  auto removed = remove_virtual_printer();
  ASSERT_TRUE(removed) << removed.error().full();
  EXPECT_EQ(*removed, not_installed);
}

// A PPD in ISO-Latin-1 (the format's default encoding) is taken as it is, every byte kept.
TEST_F(PrintersCups, PpdInLatin1IsDerivedByteForByte) {
  TempDir dir;
  fs::create_directories(dir / "filter");
  fs::create_directories(dir / "ppd");
  const base::SystemPlaces places{
      .cups_capture_spool = dir / "spool",
      .cups_filter_dirs = {dir / "filter"},
      .cups_ppd_dir = dir / "ppd",
      .temp_dir = dir.path(),
  };
  // A default SystemPlaces gives the system's places. This reads the PPD that CUPS stored for the
  // fixture's queue.
  std::string ppd = read_file(base::SystemPlaces{}.cups_ppd_dir / (queue_ + ".ppd"));
  ASSERT_FALSE(ppd.empty());
  const std::string latin1_line = "*% Copyright \xa9 Caf\xe9 Etiketten\n";
  // Inserted after the first line, so the file's first line stays first. The line carries bytes
  // 0xA9 and 0xE9, which are invalid as UTF-8.
  ppd.insert(ppd.find('\n') + 1, latin1_line);
  write_file(dir / "ppd" / (queue_ + ".ppd"), ppd);

  auto installed = install_virtual_printer(queue_, places);
  ASSERT_TRUE(installed) << installed.error().full();
  EXPECT_TRUE(installed->installed);
  // install reads the PPD from places' folder, but the derived PPD is read back from the system
  // PPD folder under the virtual queue's name.
  const std::string stored = read_file(base::SystemPlaces{}.cups_ppd_dir / "Quorvel-Print.ppd");
  EXPECT_NE(stored.find(latin1_line), std::string::npos);
  EXPECT_NE(stored.find("*cupsPreFilter: \"application/pdf 0 quorvel-capture\"\n"), std::string::npos);
}

TEST_F(PrintersCups, StepsThatFailDirectlyAreDoneThroughPkexec) {
  TempDir dir;
  fs::create_directories(dir / "filter");
  base::SystemPlaces places{
      .cups_capture_spool = dir / "spool",
      .cups_filter_dirs = {dir / "filter"},
      .cups_ppd_dir = dir / "ppd",
      .temp_dir = dir.path(),
  };
  StandIns tools;
  tools.add_exiting("install", 1);
  tools.add_approving_pkexec();

  auto result = install_virtual_printer(queue_, places);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().outermost().starts_with("CUPS PPD for"));
  EXPECT_EQ(read_file(dir / "filter/quorvel-capture"), quorvel_capture_script());
  EXPECT_EQ(mode_of(dir / "spool"), 0777U);
  std::string spool_text = (dir / "spool").string();
  // The filter is copied from a temporary script named with a 36-character UUID. The group \1 ties
  // the retry to the same temporary folder. The filter step comes before the spool step, each as a
  // direct try followed by a pkexec try.
  EXPECT_TRUE(std::regex_match(
      tools.calls(),
      std::regex("install -m 0755 (\\S+)/quorvel-capture-[0-9a-f-]{36}\\.py \\S+/filter/quorvel-capture\n"
                 "pkexec install -m 0755 \\1/quorvel-capture-[0-9a-f-]{36}\\.py \\S+/filter/quorvel-capture\n"
                 "install -d -m 0777 " +
                 spool_text +
                 "\n"
                 "pkexec install -d -m 0777 " +
                 spool_text + "\n")))
      << tools.calls();
}

// The pre-filter, the capture spool and the queue for real; then a PDF printed to the virtual queue.
TEST_F(PrintersCups, InstalledQueueCopiesEachPdfJobIntoTheCaptureSpool) {
  const base::SystemPlaces places;
  fs::path filter;
  // Takes the first existing filter folder, the same rule install follows (the second folder is
  // used when the first is missing).
  for (const auto& folder : places.cups_filter_dirs) {
    if (fs::is_directory(folder)) {
      filter = folder / "quorvel-capture";
      break;
    }
  }
  ASSERT_FALSE(filter.empty());
  // Recorded beforehand, so cleanup removes only what this test created.
  const bool had_filter = fs::exists(filter);
  const bool had_spool = fs::exists(places.cups_capture_spool);
  // The destructor runs on every exit, including an ASSERT's early return. It removes the captures
  // and, where they did not exist before, the filter and the spool.
  struct Cleanup {
    fs::path filter, spool;
    bool had_filter, had_spool;
    std::vector<fs::path> captures;
    ~Cleanup() {
      std::error_code ignored;
      for (const auto& capture : captures) fs::remove(capture, ignored);
      if (!had_filter) fs::remove(filter, ignored);
      if (!had_spool) fs::remove_all(spool, ignored);
    }
  } cleanup{filter, places.cups_capture_spool, had_filter, had_spool, {}};

  // The blanks and newline around the name are trimmed before the physical queue is looked up.
  auto installed = install_virtual_printer("  " + queue_ + "\n");
  ASSERT_TRUE(installed) << installed.error().full();
  EXPECT_EQ(*installed, (VirtualPrinterStatus{.installed = true, .detail = std::string(detail_ready)}));
  EXPECT_EQ(read_file(filter), quorvel_capture_script());
  EXPECT_EQ(mode_of(filter), 0755U);
  EXPECT_EQ(mode_of(places.cups_capture_spool), 0777U);
  auto listed = list_linux_printers();
  ASSERT_TRUE(listed);
  auto virtual_queue = std::ranges::find(*listed, std::string("Quorvel-Print"), &SystemPrinter::name);
  ASSERT_NE(virtual_queue, listed->end());
  // The virtual queue takes the physical queue's device URI.
  EXPECT_EQ(virtual_queue->port, device_);
  EXPECT_TRUE(virtual_queue->is_virtual);
  // The pre-filter line must sit just before the closing "*% End" comment.
  EXPECT_NE(read_file(places.cups_ppd_dir / "Quorvel-Print.ppd")
                .find("*cupsPreFilter: \"application/pdf 0 quorvel-capture\"\n*% End"),
            std::string::npos);

  TempDir dir;
  // A minimal one-page PDF with a 144 by 72 point page.
  const std::string pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 144 72]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  write_file(dir / "label.pdf", pdf);
  // The title's blank and slash become hyphens in the copy's name. Job 12 would give
  // "12-qp-capture-test-" followed by 32 hex digits and ".pdf".
  ToolRun printed = tool({"lp", "-d", "Quorvel-Print", "-t", "qp capture/test", (dir / "label.pdf").string()});
  ASSERT_TRUE(printed.succeeded);
  std::smatch job;
  // lp's reply names the job as the queue name, a hyphen and the job number; the number is
  // captured for the file-name pattern.
  ASSERT_TRUE(std::regex_search(printed.out, job, std::regex("Quorvel-Print-([0-9]+)"))) << printed.out;
  const std::regex capture_name(job[1].str() + "-qp-capture-test-[0-9a-f]{32}\\.pdf");

  fs::path capture;
  // Scans the spool every 20 ms until a name matches or capture_wait runs out. The condition
  // checks capture.empty() first, so the loop stops right after a match.
  for (auto deadline = std::chrono::steady_clock::now() + capture_wait;
       capture.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    for (const auto& entry : fs::directory_iterator(places.cups_capture_spool)) {
      if (std::regex_match(entry.path().filename().string(), capture_name)) capture = entry.path();
    }
  }
  ASSERT_FALSE(capture.empty()) << "no capture of job " << job[1] << " in " << places.cups_capture_spool;
  // Registered at once, so a later failing assertion still leaves no copy behind.
  cleanup.captures.push_back(capture);
  // The copy must be byte for byte the submitted PDF, with mode 0644.
  EXPECT_EQ(read_file(capture), pdf);
  EXPECT_EQ(mode_of(capture), 0644U);

  // A text job reaches the pre-filter converted to PDF, and its copy is named so.
  write_file(dir / "note.txt", "Parcel 7 for bay 3\n");
  ToolRun printed_text = tool({"lp", "-d", "Quorvel-Print", "-t", "note", (dir / "note.txt").string()});
  ASSERT_TRUE(printed_text.succeeded);
  std::smatch text_job;
  ASSERT_TRUE(std::regex_search(printed_text.out, text_job, std::regex("Quorvel-Print-([0-9]+)")));
  const std::regex text_capture_name(text_job[1].str() + "-note-[0-9a-f]{32}\\.(\\w+)");
  fs::path text_capture;
  for (auto deadline = std::chrono::steady_clock::now() + capture_wait;
       text_capture.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    for (const auto& entry : fs::directory_iterator(places.cups_capture_spool)) {
      if (std::regex_match(entry.path().filename().string(), text_capture_name)) text_capture = entry.path();
    }
  }
  ASSERT_FALSE(text_capture.empty()) << "no capture of text job " << text_job[1];
  EXPECT_EQ(text_capture.extension(), ".pdf");
  EXPECT_TRUE(read_file(text_capture).starts_with("%PDF-"));
  // Only the PDF copy remains in the spool for the capture run below.
  fs::remove(text_capture);

  // The capture's CUPS capture spool route records the copy as a job the virtual queue already printed.
  TempDir data;
  // Fresh state in a temporary folder, switched to the spool-folder mode. The short settle age and
  // pause let the copy be picked up within milliseconds.
  auto shared = state::SharedState::load(data.path());
  ASSERT_TRUE(shared) << shared.error().full();
  model::AppConfig settings = shared->config->lock()->clone();
  settings.mode = model::CaptureMode::SpoolFolder;
  auto app = std::make_shared<testing_support::RecordingAppHandle>();
  capture::CaptureProfile profile = capture::CaptureProfile::linux_profile();
  profile.timings.spool_settle_age = 50ms;
  profile.timings.spool_pass_pause = 20ms;
  auto running = capture::start(settings, shared->clone(), app, profile);
  ASSERT_TRUE(running) << running.error().full();
  std::optional<model::JobSummary> job_of_copy;
  // wait_for(seen, ...) waits for the seen-th notification. After each one the job list is
  // searched for a label equal to the copy's file name. The loop ends on a match or when a wait
  // times out.
  for (std::size_t seen = 1; !job_of_copy && app->wait_for(seen, capture_wait); ++seen) {
    const auto jobs = *shared->jobs->lock();
    auto found = std::ranges::find(jobs, capture.filename().string(), &model::JobSummary::label);
    if (found != jobs.end()) job_of_copy = *found;
  }
  std::move(*running).stop();
  ASSERT_TRUE(job_of_copy) << "the copy was not recorded";
  // The copy is recorded as forwarded with no error, because the virtual queue already printed it;
  // bytes equals the PDF's size.
  EXPECT_EQ(job_of_copy->source, "cups-original");
  EXPECT_TRUE(job_of_copy->forwarded);
  EXPECT_EQ(job_of_copy->error, std::nullopt);
  EXPECT_EQ(job_of_copy->bytes, pdf.size());
  // The copy leaves the spool and is moved into "processed" under a name that ends with "-" plus
  // its own name.
  EXPECT_FALSE(fs::exists(capture));
  for (const auto& entry : fs::directory_iterator(places.cups_capture_spool / "processed")) {
    if (entry.path().filename().string().ends_with("-" + capture.filename().string())) {
      cleanup.captures.push_back(entry.path());
    }
  }
  // Two entries: the original path added earlier, and the processed file found here.
  ASSERT_EQ(cleanup.captures.size(), 2U) << "the copy was not moved into processed";

  auto removed = remove_virtual_printer();
  ASSERT_TRUE(removed) << removed.error().full();
  EXPECT_EQ(*removed, (VirtualPrinterStatus{.installed = false, .detail = std::string(detail_not_installed)}));
  // Removing the virtual queue leaves the filter in place.
  EXPECT_TRUE(fs::exists(filter));
}

}  // namespace
