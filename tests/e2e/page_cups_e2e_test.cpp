// The page's printer select in the real window, filled from the real CUPS scheduler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/loopback.h"
#include "support/webdriver.h"
#include "window_support.h"

namespace {

using e2e::Window;
using nlohmann::json;
using testing_support::ChildProcess;
using testing_support::Environment;
using testing_support::TempDir;

// Runs the CUPS admin tool with the test's own environment and reports true only when it started
// and exited with status 0; TearDown ignores this result, so removing a queue that was never added
// does not fail the test.
bool lpadmin(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"lpadmin"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess tool(argv, testing_support::current_environment());
  return tool.started() && tool.wait() == 0;
}

// Each test gets two scheduler queues that exist only for its run: SetUp adds them before the
// window opens and TearDown deletes them, even after a failed assertion in SetUp.
class PagePrintersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, device] :
         {std::pair{network, "socket://" + printer.address()}, std::pair{usb, std::string("usb://Vendor/Model")}}) {
      ASSERT_TRUE(lpadmin({"-p", name, "-E", "-v", device})) << name;
    }
  }
  void TearDown() override {
    lpadmin({"-x", network});
    lpadmin({"-x", usb});
  }

  TempDir root;
  Environment env = e2e::program_environment(root.path());
  testing_support::Sink printer;
  // The process id in the name keeps queues from two test processes on one scheduler apart; the
  // USB queue's name extends this one, so it sorts after it.
  std::string network = "qp-e2e-" + std::to_string(::getpid());
  std::string usb = network + "-usb";
};

TEST_F(PagePrintersTest, SchedulerQueuesFillTheSelectAndChoosingOneFillsItsAddress) {
  Window window(env);
  const std::string options = "[...document.querySelectorAll('#forwardPrinter option')].map((o) => o.textContent)";
  // The expression yields the option texts only once the USB queue's option is present, because &&
  // returns its right operand when the left is true; before that it reads false.
  json listed =
      window.wait_for(options + ".includes(" + json(usb + " · usb://Vendor/Model").dump() + ") && " + options);
  ASSERT_TRUE(listed.is_array()) << window.driver().execute("return " + options + ";").dump();
  EXPECT_EQ(listed.front(), "Choose a printer…");
  const auto position = [&](const std::string& text) { return std::find(listed.begin(), listed.end(), text); };
  EXPECT_NE(position(network + " · " + printer.address()), listed.end()) << listed.dump();
  // Listed in name order.
  EXPECT_LT(position(network + " · " + printer.address()), position(usb + " · usb://Vendor/Model"));
  EXPECT_EQ(window.text("forward-printer-help"),
            "Select the physical printer that should receive the original print bytes.");

  window.driver().click("#forwardPrinter option[value='" + network + "']");
  EXPECT_EQ(window.wait_for("document.getElementById('forwardAddr').value === " + json(printer.address()).dump()),
            true);
  EXPECT_EQ(window.text("forward-printer-help"), "Detected RAW network endpoint: " + printer.address());
  window.driver().click("#forwardPrinter option[value='" + usb + "']");
  EXPECT_EQ(window.wait_for("document.getElementById('forwardAddr').value === ''"), true);
  EXPECT_EQ(window.text("forward-printer-help"),
            "No RAW/TCP address was exposed for this queue. Enter the printer IP:9100 manually.");
}

}  // namespace
