// Runs the RAW capture route to a CUPS queue under a chosen open-file limit, for the flood test: the limit
// must hold for the capture alone, while the test's own thousand clients live in the test's process.
//
//   capture_flood_helper <open-file limit> <listen address> <data folder> <jobs to await> <result file>
//
// "lp" is found on PATH (the test puts a stand-in first). Ends once the awaited jobs are recorded, or after
// five and a half minutes, and writes what it saw to the result file as "name value" lines.
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "capture/detail.h"

namespace {

using namespace std::chrono_literals;

// Counts the recorded jobs from their events, as the window would see them.
class CountingAppHandle : public base::AppHandle {
 public:
  base::Result<void> emit(std::string_view event, std::string payload) override {
    if (event != state::capture_job_event) return {};
    auto job = nlohmann::json::parse(payload, nullptr, false);
    {
      std::lock_guard lock(mutex_);
      ++recorded;
      if (job.value("forwarded", false)) ++forwarded;
      if (job.value("label", "") == "listener") ++listener_failures;
    }
    changed_.notify_all();
    return {};
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return recorded >= count; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t recorded = 0;
  std::size_t forwarded = 0;
  std::size_t listener_failures = 0;
};

std::size_t open_files() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count > 3 ? count - 3 : 0;  // ".", ".." and the listing's own descriptor
}

std::size_t threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  rlimit limit{.rlim_cur = std::stoul(argv[1]), .rlim_max = std::stoul(argv[1])};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  std::signal(SIGPIPE, SIG_IGN);
  // Two processors are enough for the flood, and keep it from crowding out the tests that run beside it:
  // each fork for an lp makes every processor this process last ran on flush its address cache.
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &chosen);
        ++taken;
      }
    }
    (void)::sched_setaffinity(0, sizeof chosen, &chosen);
  }

  auto shared = state::SharedState::load(argv[3]);
  if (!shared) return 4;
  auto app = std::make_shared<CountingAppHandle>();
  auto settings = model::AppConfig::make_default();
  settings.mode = model::CaptureMode::RawProxy;
  settings.listen_addr = argv[2];
  settings.forward_addr.clear();
  settings.forward_printer = "Shop";
  auto profile = capture::CaptureProfile::linux_profile();
  profile.places.cups_capture_spool = std::string(argv[3]) + "/no-cups-spool";
  profile.places.temp_dir = argv[3];

  std::atomic<bool> done = false;
  std::size_t peak_threads = 0;
  std::size_t peak_files = 0;
  std::thread sampler([&] {
    while (!done) {
      peak_threads = std::max(peak_threads, threads());
      peak_files = std::max(peak_files, open_files());
      std::this_thread::sleep_for(10ms);
    }
  });

  auto runtime = capture::start(settings, *shared, app, profile);
  if (!runtime) return 5;
  std::ofstream(std::string(argv[5]) + ".ready").close();
  bool all = app->wait_for(std::stoul(argv[4]), 330s);
  std::move(*runtime).stop();
  done = true;
  sampler.join();

  std::ofstream result(argv[5]);
  std::lock_guard lock(app->mutex_);
  result << "complete " << all << "\nrecorded " << app->recorded << "\nforwarded " << app->forwarded
         << "\nlistener_failures " << app->listener_failures << "\nconnection_limit "
         << capture::detail::connection_limit() << "\nheld_limit " << capture::detail::held_limit() << "\npeak_threads "
         << peak_threads << "\npeak_open_files " << peak_files << "\n";
  return 0;
}
