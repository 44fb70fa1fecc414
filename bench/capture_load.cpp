// Load tool for the running capture, driven over loopback from other threads of this process.
//   capture_load throughput [MB]   RAW proxy vs straight to the sink (and socat, when installed)
//   capture_load clients [N] [nobarcode]  N concurrent clients, one ZPL label each
//   capture_load idle [seconds]    CPU used by an idle capture (RAW + spool folder)
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "capture/capture.h"
#include "core/state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts the capture's emitted events and ignores their content. The waits below compare this
// count with the number of jobs sent, and it is atomic because capture threads add to it while the
// main thread reads it.
class NullAppHandle : public base::AppHandle {
 public:
  base::Result<void> emit(std::string_view, std::string) override {
    ++events;
    return {};
  }
  std::atomic<std::size_t> events = 0;
};

// Binds loopback on port 0 so the system picks a free port, which port_of then reads back.
base::Socket listen_any() { return std::move(*base::bind_listener("127.0.0.1:0")); }

std::uint16_t port_of(const base::Socket& socket) {
  std::string text = socket.local_address()->to_text();
  return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
}

base::Socket dial(std::uint16_t port) {
  auto address = base::parse_socket_address(fmt::format("127.0.0.1:{}", port));
  // Attempts 0 through 51 are made, with a 20 ms sleep after each failure but the last, and the
  // 52nd failure aborts. A listener that is still starting up therefore gets about one second to
  // come up.
  for (int attempt = 0;; ++attempt) {
    if (auto socket = base::connect_with_timeout(*address, 3s)) return std::move(*socket);
    if (attempt > 50) std::abort();
    std::this_thread::sleep_for(20ms);
  }
}

// Counts every byte of every connection; `expected` bytes in all end the wait.
struct CountingSink {
  // Members initialize in declaration order, so listener and port exist before thread, declared
  // last, starts serve().
  base::Socket listener = listen_any();
  std::uint16_t port = port_of(listener);
  std::atomic<std::uint64_t> received = 0;
  std::atomic<bool> stop = false;
  std::thread thread{[this] {
    (void)listener.set_nonblocking(true);
    serve();
  }};

  // serve checks stop at least once per 20 ms poll timeout, so join returns shortly after.
  ~CountingSink() {
    stop = true;
    thread.join();
  }
  // One thread polls every connection, so the load tool adds no thread per connection of its own.
  void serve() {
    std::vector<base::Socket> connections;
    std::vector<pollfd> watched;
    std::vector<char> chunk(256 * 1024);
    while (!stop) {
      // Rebuilt every round: slot 0 is the listener and slot i stands for connections[i - 1].
      watched.assign(1, pollfd{.fd = listener.fd(), .events = POLLIN, .revents = 0});
      for (const auto& connection : connections) {
        watched.push_back({.fd = connection.fd(), .events = POLLIN, .revents = 0});
      }
      if (::poll(watched.data(), watched.size(), 20) <= 0) continue;
      // Walks backwards so that erasing a connection does not shift the entries still to be
      // visited.
      for (std::size_t i = watched.size(); i-- > 1;) {
        if (watched[i].revents == 0) continue;
        auto got = connections[i - 1].read(chunk);
        if (got && *got > 0) {
          received += *got;
        } else {
          // A read of zero bytes (the peer closed) or a failed read drops the connection.
          connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
      }
      // Connections are accepted only after the reads, because this round's watched slots index
      // the connection list as it stood when polled.
      if (watched[0].revents != 0) {
        while (auto accepted = listener.accept(/*nonblocking=*/true)) {
          connections.push_back(std::move(accepted->socket));
        }
      }
    }
  }
  // Sleeps in 1 ms steps with no time limit until the running total reaches `bytes`.
  void wait_for(std::uint64_t bytes) const {
    while (received.load() < bytes) std::this_thread::sleep_for(1ms);
  }
};

// Times from the dial until the sink has counted every byte, so the figure covers delivery and not
// just the writes. start_count lets several runs share one sink's running total. With 100 MB and a
// 1,000,000-byte block, the loop makes 100 writes.
double send_through(std::uint16_t port, const std::string& block, std::uint64_t total, CountingSink& sink) {
  std::uint64_t start_count = sink.received;
  auto start = Clock::now();
  auto socket = dial(port);
  for (std::uint64_t sent = 0; sent < total; sent += block.size()) {
    if (!socket.write_all(block)) std::abort();
  }
  socket.close();
  sink.wait_for(start_count + total);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Capture {
  fs::path dir;
  state::SharedState shared;
  std::shared_ptr<NullAppHandle> app = std::make_shared<NullAppHandle>();
  std::optional<capture::CaptureRuntime> runtime;
  std::uint16_t port = 0;

  // dir carries the process id and is declared before shared, whose initializer loads from dir /
  // "data".
  Capture(model::CaptureMode mode, std::string forward_addr)
      : dir(fs::temp_directory_path() / fmt::format("qp-bench-{}", ::getpid())),
        shared(*state::SharedState::load(dir / "data")) {
    auto settings = model::AppConfig::make_default();
    settings.mode = mode;
    settings.forward_addr = std::move(forward_addr);
    settings.forward_printer.clear();
    settings.spool_dir = (dir / "spool").string();
    { port = port_of(listen_any()); }
    settings.listen_addr = fmt::format("127.0.0.1:{}", port);
    auto profile = capture::CaptureProfile::native();
    // Points the CUPS spool place inside the temporary folder, away from the system's own.
    profile.places.cups_capture_spool = dir / "no-cups-spool";
    auto started = capture::start(settings, shared, app, profile);
    if (!started) {
      fmt::print(stderr, "{}\n", started.error().full());
      std::exit(1);
    }
    runtime.emplace(std::move(*started));
  }
  // The runtime stops before the folder it writes into is removed; errors from the removal are
  // ignored.
  ~Capture() {
    std::move(*runtime).stop();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  void wait_for_jobs(std::size_t count) const {
    while (app->events.load() < count) std::this_thread::sleep_for(1ms);
  }
};

void throughput(std::uint64_t megabytes) {
  std::uint64_t total = megabytes * 1'000'000;
  std::string block(1'000'000, 'Z');
  CountingSink sink;
  // The capture forwards to the same sink, so the direct and proxied runs are counted at one
  // place.
  Capture capture(model::CaptureMode::RawProxy, fmt::format("127.0.0.1:{}", sink.port));

  double direct = send_through(sink.port, block, total, sink);
  double proxied = send_through(capture.port, block, total, sink);
  // The proxied run was one connection, so one job event is awaited before the capture is torn
  // down.
  capture.wait_for_jobs(1);
  double mb = static_cast<double>(total) / 1e6;
  fmt::print("direct to sink:   {:8.1f} MB/s ({:.3f} s)\n", mb / direct, direct);
  fmt::print("through capture:  {:8.1f} MB/s ({:.3f} s)  ratio {:.2f}\n", mb / proxied, proxied, direct / proxied);

  // When the relay command is found, a third figure is measured through an ordinary TCP forwarder
  // to the same sink.
  if (std::system("command -v socat >/dev/null 2>&1") == 0) {
    std::uint16_t relay_port = port_of(listen_any());
    // The relay runs in the background and the shell echoes its process id, which fscanf reads and
    // kill later signals. dial's retries cover the time the relay takes to start listening.
    std::string command = fmt::format("socat TCP-LISTEN:{},bind=127.0.0.1,reuseaddr TCP:127.0.0.1:{} & echo $!",
                                      relay_port, sink.port);
    FILE* pipe = ::popen(command.c_str(), "r");
    int pid = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%d", &pid) != 1) std::abort();
    ::pclose(pipe);
    double relayed = send_through(relay_port, block, total, sink);
    ::kill(pid, SIGTERM);
    fmt::print("through socat:    {:8.1f} MB/s ({:.3f} s)  ratio {:.2f}\n", mb / relayed, relayed, direct / relayed);
  } else {
    fmt::print("socat not installed\n");
  }
}

// All clients connect, each sends its label, then all close: every connection is open at once. One thread
// drives them, so the load tool adds no thread per client of its own.
double run_clients(Capture& capture, CountingSink& sink, int clients, const std::string& label) {
  // Baselines let the one-client run and the N-client run share one capture and one sink.
  std::uint64_t start_bytes = sink.received;
  std::size_t start_jobs = capture.app->events;
  auto start = Clock::now();
  std::vector<base::Socket> sockets;
  sockets.reserve(static_cast<std::size_t>(clients));
  // Every connection is dialled before any write, so all N are open together.
  for (int i = 0; i < clients; ++i) sockets.push_back(dial(capture.port));
  for (auto& socket : sockets) {
    if (!socket.write_all(label)) std::abort();
  }
  sockets.clear();
  capture.wait_for_jobs(start_jobs + static_cast<std::size_t>(clients));
  // Waits for both the job events and the forwarded bytes: 1000 clients of the 42-byte barcode
  // label need 42,000 more bytes at the sink.
  sink.wait_for(start_bytes + label.size() * static_cast<std::uint64_t>(clients));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `with_barcode` false sends a label without a barcode: the capture's own cost, without queuing scans.
void clients(int count, bool with_barcode) {
  CountingSink sink;
  Capture capture(model::CaptureMode::RawProxy, fmt::format("127.0.0.1:{}", sink.port));
  std::string label =
      with_barcode ? "^XA^FO50,50^BCN,100^FDPKG-BENCH-0001^FS^XZ" : "^XA^FO50,50^FDPKG-BENCH-0001^FS^XZ";

  // The single-client run uses the same capture, so the totals printed below count N + 1 labels.
  // For N = 1000 that is 1001 scans with barcodes and 1001 × 42 = 42,042 sink bytes.
  double one = run_clients(capture, sink, 1, label);
  double many = run_clients(capture, sink, count, label);
  auto jobs = capture.shared.jobs->lock()->size();
  auto pending = capture.shared.pending_count();
  fmt::print("1 client:        {:.3f} s\n", one);
  fmt::print("{} clients:   {:.3f} s  ({:.1f}x one client)\n", count, many, many / one);
  fmt::print("jobs announced {} (list keeps {}), scans pending {} (expected {}), sink bytes {} (expected {})\n",
             capture.app->events.load(), jobs, pending, with_barcode ? count + 1 : 0, sink.received.load(),
             label.size() * static_cast<std::size_t>(count + 1));
}

// User plus system CPU of the whole process, which includes the capture's threads because they run
// in-process.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // timeval holds seconds plus microseconds: 2 s and 500000 µs make 2.5.
  auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void idle(int seconds) {
  // Both mode with no forward address: the RAW listener and the spool folder are running but
  // receive no traffic.
  Capture capture(model::CaptureMode::Both, "");
  double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double used = cpu_seconds() - before;
  // Percent of one core, e.g. 0.3 s of CPU over 30 s prints 1.000%.
  fmt::print("idle capture (RAW + spool folder) over {} s: {:.3f} s CPU ({:.3f}% of one core)\n", seconds, used,
             100.0 * used / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a peer that has closed then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string what = argc > 1 ? argv[1] : "";
  // A missing or non-numeric value parses as 0 and falls to each mode's default: 100 MB, 1000
  // clients or 30 s.
  long value = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
  if (what == "throughput") {
    throughput(value > 0 ? static_cast<std::uint64_t>(value) : 100);
  } else if (what == "clients") {
    // Barcodes are on unless a third argument reads exactly "nobarcode".
    clients(value > 0 ? static_cast<int>(value) : 1000, !(argc > 3 && std::string(argv[3]) == "nobarcode"));
  } else if (what == "idle") {
    idle(value > 0 ? static_cast<int>(value) : 30);
  } else {
    fmt::print(stderr, "usage: capture_load throughput [MB] | clients [N] [nobarcode] | idle [seconds]\n");
    return 2;
  }
  return 0;
}
