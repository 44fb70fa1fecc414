// Throughput of the ZPL scanner, the cost of queueing scans with a long pending list, and a batch job of
// many labels through the RAW proxy.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/net.h"
#include "base/uuid.h"
#include "capture/capture.h"
#include "core/state.h"
#include "core/zpl.h"

namespace {

// 64 MiB, 67,108,864 bytes, the size both generated buffers aim for.
constexpr std::size_t buffer_bytes = 64u << 20;

// Text without '^' or '~': a job that is not ZPL (or a huge field) costs one comparison per byte.
const std::string& plain_buffer() {
  // Built once, on the first call, which each benchmark makes before its timed loop.
  static const std::string buffer = [] {
    const std::string_view line = "The quick brown fox jumps over the lazy dog 0123456789 {}[]<>|@#$%&*()-_=+\n";
    std::string text;
    text.reserve(buffer_bytes);
    while (text.size() + line.size() <= buffer_bytes) text += line;
    text.append(buffer_bytes - text.size(), 'x');
    return text;
  }();
  return buffer;
}

// Shipping labels as label software prints them: text fields, a CODE_128, a QR code and a DATA_MATRIX each.
const std::string& label_buffer() {
  static const std::string buffer = [] {
    std::string text;
    // The loop stops only once the size reaches buffer_bytes, so the last label overshoots it; the
    // extra 1024 reserved bytes leave room for that label.
    text.reserve(buffer_bytes + 1024);
    // n changes each label's order number, bay, barcode payloads and weight, so no two consecutive
    // labels carry the same values.
    for (unsigned n = 0; text.size() < buffer_bytes; ++n) {
      text += fmt::format(
          "^XA\n^CI28\n^PW812\n^LL1218\n^LH0,0\n"
          "^FO40,40^A0N,40,40^FDQuorvel Logistics^FS\n"
          "^FO40,100^A0N,28,28^FDShip to: Order {} / Bay {}^FS\n"
          "^FO40,140^GB730,3,3^FS\n"
          "^FO60,180^BY3,3,120^BCN,120,Y,N,N^FD>;{:012}^FS\n"
          "^FO60,360^BQN,2,6^FDQA,https://track.example/p/{:08x}^FS\n"
          "^FO420,360^BXN,8,200^FD01{:014}21{:06}^FS\n"
          "^FO40,620^A0N,24,24^FDWeight {}.{} kg  Pieces 1/1^FS\n"
          "^PQ1,0,1,Y\n^XZ\n",
          n, n % 97, 400000000000u + n, n * 2654435761u, 9501101530000u + n, n % 1000000, n % 40, n % 10);
    }
    return text;
  }();
  return buffer;
}

// The floor for a buffer with no command: one memchr pass over the same bytes BM_ExtractNoCommand
// scans.
void BM_MemchrNoCommand(benchmark::State& state) {
  const std::string& buffer = plain_buffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(buffer.data(), '^', buffer.size()));
  }
  // Bytes per iteration let the report show throughput as well as time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void BM_ExtractNoCommand(benchmark::State& state) {
  const std::string& buffer = plain_buffer();
  for (auto _ : state) {
    auto barcodes = zpl::extract_barcodes(buffer);
    benchmark::DoNotOptimize(barcodes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void BM_ExtractDenseLabels(benchmark::State& state) {
  const std::string& buffer = label_buffer();
  std::size_t found = 0;
  for (auto _ : state) {
    auto barcodes = zpl::extract_barcodes(buffer);
    // Kept from the last iteration and reported as the barcodes counter.
    found = barcodes.size();
    benchmark::DoNotOptimize(barcodes);
  }
  state.counters["barcodes"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

std::optional<std::filesystem::path> make_temp_dir(benchmark::State& state) {
  // mkdtemp replaces XXXXXX inside the string's own buffer, so pattern names the created folder
  // afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "qp-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return std::nullopt;
  }
  return std::filesystem::path(pattern);
}

// Sets the pending list to `count` earlier events (none of them a value the jobs below print) and stores it.
bool fill_pending(benchmark::State& state, const state::SharedState& shared, std::size_t count) {
  {
    auto events = shared.pending->lock();
    // Cleared first, so repeated calls in one benchmark leave exactly `count` events instead of
    // adding up.
    events->clear();
    for (std::size_t i = 0; i < count; ++i) {
      events->push_back(model::ScanEvent{
          .id = base::new_uuid_v4(),
          .raw_value = fmt::format("{:012}", 400000000000u + i),
          .format = "CODE_128",
          .duplicate = false,
          .captured_at = base::rfc3339_now(),
          .source = "print",
          .source_metadata = nlohmann::json{{"jobId", base::new_uuid_v4()}, {"label", "127.0.0.1:51234"}},
      });
    }
  }
  // The block above has released the list's lock before the list is stored.
  if (!shared.persist_pending()) {
    state.SkipWithError("persist_pending failed");
    return false;
  }
  return true;
}

// One queue_scan (duplicate test, append and the rewrite of pending.json) with 10,000 events pending.
void BM_QueueScan10000Pending(benchmark::State& state) {
  auto made = make_temp_dir(state);
  if (!made) return;
  const std::filesystem::path dir = *made;
  // Loaded straight from the temporary folder, which is where the file_bytes counter looks for
  // pending.json.
  auto shared = state::SharedState::load(dir);
  if (!shared) {
    state.SkipWithError(shared.error().full().c_str());
    return;
  }
  if (!fill_pending(state, *shared, 10000)) return;
  for (auto _ : state) {
    // 400000000077 equals the raw value filled at i = 77, so the duplicate test finds a match in
    // the list.
    auto event = shared->queue_scan("400000000077", "CODE_128", "print", "job", "127.0.0.1:51234");
    benchmark::DoNotOptimize(event);
    // Timing is paused so that trimming the list is not counted as part of queue_scan.
    state.PauseTiming();
    shared->pending->lock()->pop_back();  // keep the list at 10,000
    state.ResumeTiming();
  }
  // Size of pending.json as the last write left it.
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(dir / "pending.json"));
  std::filesystem::remove_all(dir);
}

// Remembers when the last "capture-job" event came.
class TimingAppHandle : public base::AppHandle {
 public:
  // The count and the time change together under the mutex; waiters are notified after it is
  // released.
  base::Result<void> emit(std::string_view, std::string) override {
    {
      std::lock_guard lock(mutex_);
      ++events_;
      last_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
    return {};
  }
  // The predicate also covers events that arrived before the wait. The time returned is that of
  // the latest event, which is the count-th one when none has followed it.
  std::chrono::steady_clock::time_point wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return events_ >= count; });
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t events_ = 0;
  std::chrono::steady_clock::time_point last_;
};

// A printer that reads every job to its end.
class DiscardingPrinter {
 public:
  DiscardingPrinter() : listener_(std::move(*base::bind_listener("127.0.0.1:0"))) {
    address_ = listener_.local_address()->to_text();
    thread_ = std::thread([this] {
      // Serves one connection at a time, read to its end before the next accept. stop_ is checked
      // only between connections and after each 20 ms wait, so the destructor's join also waits
      // for an open connection to end.
      while (!stop_) {
        auto ready = listener_.wait_readable(std::chrono::milliseconds(20));
        if (!ready || !*ready) continue;
        auto accepted = listener_.accept();
        if (!accepted) continue;
        std::vector<char> chunk(256 * 1024);
        for (;;) {
          auto got = accepted->socket.read(chunk);
          if (!got || *got == 0) break;
        }
      }
    });
  }
  ~DiscardingPrinter() {
    stop_ = true;
    thread_.join();
  }
  DiscardingPrinter(const DiscardingPrinter&) = delete;
  DiscardingPrinter& operator=(const DiscardingPrinter&) = delete;
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  base::Socket listener_;
  std::string address_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// One RAW job of range(0) labels (one CODE_128 each) with range(1) scans already pending: the time from
// the job's end (the label program closes its connection) to the job's "capture-job" event.
void BM_RawBatchJobToEvent(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto labels = static_cast<std::size_t>(state.range(0));
  const auto pending = static_cast<std::size_t>(state.range(1));
  auto made = make_temp_dir(state);
  if (!made) return;
  const std::filesystem::path dir = *made;
  auto shared = state::SharedState::load(dir / "data");
  if (!shared) {
    state.SkipWithError(shared.error().full().c_str());
    return;
  }
  DiscardingPrinter printer;
  // Bound only to learn a free port, then closed so that capture::start can bind the same address.
  auto listener = base::bind_listener("127.0.0.1:0");
  const std::string listen_addr = listener->local_address()->to_text();
  listener->close();
  auto settings = model::AppConfig::make_default();
  settings.listen_addr = listen_addr;
  settings.forward_addr = printer.address();
  auto profile = capture::CaptureProfile::native();
  profile.places.cups_capture_spool = dir / "no-cups-spool";
  auto app = std::make_shared<TimingAppHandle>();
  // The capture gets a clone, while this function keeps shared to refill the pending list and
  // count it.
  auto running = capture::start(settings, shared->clone(), app, profile);
  if (!running) {
    state.SkipWithError(running.error().full().c_str());
    return;
  }

  std::string job;
  // E.g. 1000 labels carry PKG-00000000 through PKG-00000999, one CODE_128 each.
  for (std::size_t i = 0; i < labels; ++i) {
    job += fmt::format("^XA^FO40,40^A0N,28,28^FDParcel {}^FS^FO60,120^BCN,120,Y,N,N^FDPKG-{:08}^FS^XZ\n", i, i);
  }
  const auto address = *base::parse_socket_address(listen_addr);
  std::size_t jobs = 0;
  for (auto _ : state) {
    // The refill lies outside the reported time, since UseManualTime takes the time only from
    // SetIterationTime.
    if (!fill_pending(state, *shared, pending)) break;
    auto client = base::connect_with_timeout(address, std::chrono::seconds(3));
    if (!client || !client->write_all(job)) {
      state.SkipWithError("the job could not be sent");
      break;
    }
    // The clock starts after the last byte is written and before the close that ends the job.
    auto end = std::chrono::steady_clock::now();
    client->close();
    // jobs counts every job sent so far, so waiting for the jobs-th event waits for this
    // iteration's job.
    auto announced = app->wait_for(++jobs);
    state.SetIterationTime(std::chrono::duration<double>(announced - end).count());
  }
  // How many scans the pending list holds after the last job.
  state.counters["scans_after"] = static_cast<double>(shared->pending_count());
  std::move(*running).stop();
  std::filesystem::remove_all(dir);
}

}  // namespace

// Two pairs of label and pending counts, each run as five repetitions of a single job; only the
// aggregates are displayed.
BENCHMARK(BM_RawBatchJobToEvent)
    ->Args({1000, 10000})
    ->Args({5000, 50000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly();
BENCHMARK(BM_MemchrNoCommand)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly();
BENCHMARK(BM_ExtractNoCommand)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly();
BENCHMARK(BM_ExtractDenseLabels)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly();
// Thirty single-iteration repetitions timed by wall clock, so the time spent writing the file
// counts too.
BENCHMARK(BM_QueueScan10000Pending)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(30)
    ->DisplayAggregatesOnly();
