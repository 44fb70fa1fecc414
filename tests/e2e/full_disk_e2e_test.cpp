// A start on a data folder whose disk is full: the program runs and prints, what it must write waits for
// room, and the scans it found are kept. The real program under Xvfb, RAW capture to a queue through a
// stand-in "lp", the data folder on a small file system of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "base/net.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "window_support.h"

namespace {

using namespace e2e;

// The small file systems a data folder is put on: memory, and a disk image as a station's disk would be
// (there a full disk refuses new folders too).
enum class SmallDisk { Memory, Ext4Image };

void PrintTo(SmallDisk disk, std::ostream* out) { *out << (disk == SmallDisk::Memory ? "tmpfs" : "ext4 image"); }

class FullDisk : public ::testing::TestWithParam<SmallDisk> {
 protected:
  void SetUp() override {
    install(StandInLp{.printed = printed}, root.path() / "tools", env);
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root.path() / "no-bus").string();
    fs::create_directories(data);
    if (GetParam() == SmallDisk::Memory) {
      if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "a small file system for the data folder needs mounting (root): " << std::strerror(errno);
      }
    } else {
      const fs::path image = root.path() / "disk.img";
      const std::string make = "truncate -s 2M '" + image.string() + "' && mkfs.ext4 -q -F '" + image.string() +
                               "' && mount -o loop '" + image.string() + "' '" + data.string() + "'";
      if (std::system(make.c_str()) != 0) GTEST_SKIP() << "a disk image cannot be made and mounted here: " << make;
    }
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(data.c_str(), MNT_DETACH);
  }

  // Takes every free block, as a disk that has filled up.
  void fill_disk() const {
    const std::string block(4096, 'x');
    FILE* filler = std::fopen((data / "filler").c_str(), "we");
    ASSERT_NE(filler, nullptr);
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::fclose(filler);
  }

  [[nodiscard]] base::SocketAddress address() const {
    return *base::parse_socket_address("127.0.0.1:" + std::to_string(port));
  }

  TempDir root;
  Environment env = program_environment(root.path());
  const std::uint16_t port = testing_support::free_port();
  const fs::path data = root.path() / "data/com.quorvel.print";
  const fs::path printed = root.path() / "lp.log";
  bool mounted = false;
};

TEST_P(FullDisk, StartCapturesAndPrintsAndKeepsEveryScan) {
  json config = station_config(port, "");
  config["forwardPrinter"] = "Zebra";
  write_file(data / "config.json", config.dump(2));
  json pending = json::array();
  for (int number = 1; number <= 3; ++number) {
    pending.push_back({{"id", "00000000-0000-4000-8000-00000000000" + std::to_string(number)},
                       {"rawValue", "KEPT-" + std::to_string(number)},
                       {"format", "CODE_128"},
                       {"duplicate", false},
                       {"capturedAt", "2026-12-16T08:00:00Z"},
                       {"source", "raw-proxy"},
                       {"sourceMetadata", {{"jobId", "earlier"}, {"label", "127.0.0.1:5000"}}}});
  }
  write_file(data / "pending.json", pending.dump(2));
  fill_disk();

  ChildProcess program({QP_PROGRAM_BINARY}, env);
  // The page starts capture by itself: the port takes connections once it has.
  const bool capturing = eventually(
      [&] { return program.ends_within(0ms) || static_cast<bool>(base::connect_with_timeout(address(), 1s)); });
  if (program.ends_within(0ms)) {
    const int status = program.wait().value_or(-1);
    FAIL() << "the program ended at its start with status " << status << ": " << program.stderr_text();
  }
  ASSERT_TRUE(capturing) << "the RAW listener never opened";
  {
    auto sender = base::connect_with_timeout(address(), 10s);
    ASSERT_TRUE(sender) << sender.error().full();
    ASSERT_TRUE(sender->write_all(label(1)));
  }
  ASSERT_TRUE(eventually([&] { return lines(printed) == std::vector<std::string>{label(1)}; }))
      << "the label did not reach lp";
  EXPECT_EQ(queued_values(data), (std::vector<std::string>{"KEPT-1", "KEPT-2", "KEPT-3"}));
  // Unchanged: the start's own write of the settings (with the spool folder filled in) waits for room.
  EXPECT_EQ(read_file(data / "config.json"), config.dump(2));

  fs::remove(data / "filler");
  ASSERT_TRUE(eventually([&] { return queued_values(data).size() == 4; }))
      << "the label's scan was not saved once there was room";
  EXPECT_EQ(queued_values(data), (std::vector<std::string>{"KEPT-1", "KEPT-2", "KEPT-3", "PKG-1"}));
  const json written = json::parse(read_file(data / "config.json"), nullptr, false);
  for (const char* key : {"listenAddr", "forwardPrinter", "installationId"}) {
    EXPECT_EQ(written.value(key, json()), config[key]) << key;
  }
  ::kill(program.pid(), SIGTERM);
  ASSERT_TRUE(program.ends_within(15s));
  EXPECT_EQ(program.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Start, FullDisk, ::testing::Values(SmallDisk::Memory, SmallDisk::Ext4Image),
                         [](const auto& info) { return info.param == SmallDisk::Memory ? "Memory" : "Ext4Image"; });

}  // namespace
