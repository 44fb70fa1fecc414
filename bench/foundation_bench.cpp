// Throughput of the ZPL scanner and the cost of queueing one scan with a long pending list.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/uuid.h"
#include "state.h"
#include "zpl.h"

namespace {

constexpr std::size_t buffer_bytes = 64u << 20;

// Text without '^' or '~': a job that is not ZPL (or a huge field) costs one comparison per byte.
const std::string& plain_buffer() {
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
    text.reserve(buffer_bytes + 1024);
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

void BM_MemchrNoCommand(benchmark::State& state) {
  const std::string& buffer = plain_buffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memchr(buffer.data(), '^', buffer.size()));
  }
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
    found = barcodes.size();
    benchmark::DoNotOptimize(barcodes);
  }
  state.counters["barcodes"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

// One queue_scan (duplicate test, append and the rewrite of pending.json) with 10,000 events pending.
void BM_QueueScan10000Pending(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qp-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = pattern;
  auto shared = state::SharedState::load(dir);
  if (!shared) {
    state.SkipWithError(shared.error().full().c_str());
    return;
  }
  constexpr std::size_t pending = 10000;
  {
    auto events = shared->pending->lock();
    for (std::size_t i = 0; i < pending; ++i) {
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
  if (!shared->persist_pending()) {
    state.SkipWithError("persist_pending failed");
    return;
  }
  for (auto _ : state) {
    auto event = shared->queue_scan("400000000077", "CODE_128", "print", "job", "127.0.0.1:51234");
    benchmark::DoNotOptimize(event);
    state.PauseTiming();
    shared->pending->lock()->pop_back();  // keep the list at 10,000
    state.ResumeTiming();
  }
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(dir / "pending.json"));
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_MemchrNoCommand)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly();
BENCHMARK(BM_ExtractNoCommand)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly();
BENCHMARK(BM_ExtractDenseLabels)->Unit(benchmark::kMillisecond)->Repetitions(5)->DisplayAggregatesOnly();
BENCHMARK(BM_QueueScan10000Pending)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(30)
    ->DisplayAggregatesOnly();
