#include "core/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/uuid.h"
#ifdef _WIN32
#include "base/files_win.h"
#endif

namespace state {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view config_file = "config.json";
constexpr std::string_view pending_file = "pending.json";
constexpr std::string_view spool_folder = "spool";
// Memory of the last pending.json text kept for the next write in any case.
constexpr std::size_t kept_write_bytes = std::size_t{1} << 20;

// A file that exists but cannot be used is renamed aside so the defaults never destroy it. An error: it could
// not be (a full disk can refuse even a rename), and it stays where it is.
Result<void> keep_damaged(const fs::path& path) {
  fs::path aside = path;
  aside += ".damaged-" + base::file_stamp(base::utc_now());
  std::error_code ec;
  fs::rename(path, aside, ec);
  // Gone already: nothing is left to keep.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::fail(base::Error::from_code(ec).context(
        fmt::format("keep the damaged file aside as {}", base::path_to_utf8(aside.filename()))));
  }
  return {};
}

// What load found in one of the two files.
template <class T>
struct Found {
  std::optional<T> value;         // nullopt: missing or damaged
  bool damaged_in_place = false;  // damaged, and it could not be kept aside
};

// Reads one of the two files; no value when it is missing or damaged (and then kept aside). Only a regular
// file of sane size is read: a FIFO would hang the start, a link to a device would fill the memory.
template <class T, class Parse>
Found<T> read_file(const fs::path& path, std::size_t limit, Parse parse) {
  auto content = base::read_regular_file(path, limit);
  if (!content && content.error().code() == std::errc::no_such_file_or_directory) return {};
  if (content) {
    if (auto value = parse(*content)) return {.value = std::move(*value), .damaged_in_place = false};
  }
  return {.value = std::nullopt, .damaged_in_place = !keep_damaged(path)};
}

// Before a file is replaced: a damaged one still in its place is kept aside first, or nothing is written.
Result<void> clear_damaged(const fs::path& path, bool& damaged_in_place) {
  if (!damaged_in_place) return {};
  if (auto kept = keep_damaged(path); !kept) return kept;
  damaged_in_place = false;
  return {};
}

// Notes how a write of one of the two files went; a keeper is woken by a failure and by the first success
// after one.
void note_write(FileWrites& writes, WriteOutcome FileWrites::*file, const Result<void>& written,
                std::optional<std::size_t> scans = std::nullopt) {
  bool changed = true;
  {
    std::lock_guard lock(writes.outcome_mutex);
    WriteOutcome& outcome = writes.*file;
    if (written) {
      if (scans) writes.saved_scans = *scans;
      changed = outcome.failing.has_value();
      outcome.failing.reset();
    } else {
      outcome.failing = written.error().full();
      outcome.last_failure = *outcome.failing;
      ++outcome.failures;
    }
  }
  if (changed) writes.outcome_changed.notify_all();
}

std::string scans_text(std::size_t count) { return fmt::format("{} scan{}", count, count == 1 ? "" : "s"); }

}  // namespace

Result<void> replace_file(const fs::path& target, std::string_view content) {
  fs::path temporary = target;
  temporary.replace_extension("tmp");
#ifdef _WIN32
  return base::replace_file_durably(temporary, target, content);
#else
  // Whatever was left at the replacement path (a FIFO would block the open, a link would redirect the write)
  // goes first, and the new file is made afresh, never through a link and never waiting.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return base::fail(base::Error::from_errno(errno));
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(base::Error::from_errno(errno));
  Result<void> written = base::write_all(fd, content);
  if (written && ::fsync(fd) != 0) written = base::fail(base::Error::from_errno(errno));
  if (::close(fd) != 0 && written) written = base::fail(base::Error::from_errno(errno));
  if (!written) return written;
  if (::rename(temporary.c_str(), target.c_str()) != 0) return base::fail(base::Error::from_errno(errno));
  fs::path folder = target.parent_path();
  return base::sync_folder(folder.empty() ? fs::path(".") : folder);
#endif
}

Result<SharedState> SharedState::load(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec || !fs::is_directory(data_dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return base::fail(base::Error::from_code(ec).context("create Quorvel Print data directory"));
  }

  Found<model::AppConfig> config =
      read_file<model::AppConfig>(data_dir / config_file, config_file_limit, model::app_config_from_text);
  model::AppConfig settings = std::move(config.value).value_or(model::AppConfig::make_default());
  if (base::is_blank(settings.spool_dir)) settings.spool_dir = base::path_to_utf8(data_dir / spool_folder);
  // A capture start that needs the folder reports its own error.
  fs::create_directories(base::path_from_utf8(settings.spool_dir), ec);

  Found<std::vector<model::ScanEvent>> pending = read_file<std::vector<model::ScanEvent>>(
      data_dir / pending_file, pending_file_limit, model::scan_events_from_text);

  SharedState shared{
      .data_dir = data_dir,
      .config = std::make_shared<Guarded<model::AppConfig>>(std::move(settings)),
      .jobs = std::make_shared<Guarded<std::deque<model::JobSummary>>>(std::deque<model::JobSummary>{}),
      .pending = std::make_shared<Guarded<std::vector<model::ScanEvent>>>(
          std::move(pending.value).value_or(std::vector<model::ScanEvent>{})),
      .auth = std::make_shared<Guarded<model::AuthState>>(model::AuthState{}),
  };
  shared.writes->config_damaged = config.damaged_in_place;
  shared.writes->pending_damaged = pending.damaged_in_place;
  // Printing needs no disk: a full one is said by the keeper, which writes the file once there is room.
  (void)shared.persist_config();
  return shared;
}

Result<void> SharedState::persist_config() const {
  auto locked = config->lock();
  const fs::path target = data_dir / config_file;
  Result<void> written = clear_damaged(target, writes->config_damaged);
  if (written) written = replace_file(target, model::to_json(*locked, model::Layout::Pretty));
  note_write(*writes, &FileWrites::config, written);
  return written;
}

Result<void> SharedState::persist_pending() const { return write_pending(std::nullopt); }

Result<void> SharedState::write_pending(std::optional<std::uint64_t> batch) const {
  std::lock_guard writing(writes->writing);
  if (batch && writes->stored >= *batch) return {};  // an earlier write already holds it
  std::uint64_t snapshot = 0;
  std::size_t scans = 0;
  {
    auto locked = pending->lock();
    snapshot = writes->queued.load();
    scans = locked->size();
    // Fresh memory for a long list costs more than writing it; the last write's is reused.
    writes->text = model::to_json(*locked, model::Layout::Pretty, std::move(writes->text));
  }
  const fs::path target = data_dir / pending_file;
  Result<void> written = clear_damaged(target, writes->pending_damaged);
  if (written) written = replace_file(target, writes->text);
  if (written) writes->stored = std::max(writes->stored, snapshot);
  note_write(*writes, &FileWrites::pending, written, scans);
  // Once a sync has emptied a long list, its memory is given back.
  if (writes->text.capacity() > 2 * writes->text.size() + kept_write_bytes) {
    writes->text.shrink_to_fit();
  }
  return written;
}

std::vector<model::ScanEvent> SharedState::queue_scans(std::span<const model::DecodedBarcode> barcodes,
                                                       std::string_view source, std::string_view job_id,
                                                       std::string_view label) const {
  std::vector<model::ScanEvent> events;
  if (barcodes.empty()) return events;
  events.reserve(barcodes.size());
  const nlohmann::json metadata{{"jobId", job_id}, {"label", label}};
  std::uint64_t batch = 0;
  {
    auto locked = pending->lock();
    // Whether each of the job's values is pending: one pass over the queue, not one per barcode.
    std::unordered_map<std::string_view, bool> pending_value;
    pending_value.reserve(barcodes.size());
    for (const auto& barcode : barcodes) pending_value.emplace(barcode.value, false);
    for (const auto& queued : *locked) {
      if (auto found = pending_value.find(queued.raw_value); found != pending_value.end()) found->second = true;
    }
    if (locked->capacity() < locked->size() + barcodes.size()) {
      locked->reserve(std::max(locked->size() + barcodes.size(), 2 * locked->capacity()));
    }
    for (const auto& barcode : barcodes) {
      bool& already = pending_value[barcode.value];
      events.push_back(model::ScanEvent{
          .id = base::new_uuid_v4(),
          .raw_value = barcode.value,
          .format = barcode.format,
          .duplicate = already,
          .captured_at = base::rfc3339_now(),
          .source = std::string(source),
          .source_metadata = metadata,
      });
      already = true;
      locked->push_back(events.back());
    }
    batch = ++writes->queued;
  }
  (void)write_pending(batch);  // the events stay queued; a keeper or the next successful write stores them
  return events;
}

model::ScanEvent SharedState::queue_scan(std::string_view raw_value, std::string_view format, std::string_view source,
                                         std::string_view job_id, std::string_view label) const {
  const model::DecodedBarcode barcode{.format = std::string(format), .value = std::string(raw_value)};
  return queue_scans(std::span(&barcode, 1), source, job_id, label).front();
}

std::size_t SharedState::pending_count() const { return pending->lock()->size(); }

std::optional<std::string> SharedState::pending_write_failure() const {
  std::lock_guard lock(writes->outcome_mutex);
  return writes->pending.failing;
}

std::optional<std::string> SharedState::config_write_failure() const {
  std::lock_guard lock(writes->outcome_mutex);
  return writes->config.failing;
}

void SharedState::push_job(base::AppHandle& app, const model::JobSummary& job) const {
  {
    auto locked = jobs->lock();
    locked->push_front(job.clone());
    while (locked->size() > max_recent_jobs) locked->pop_back();
  }
  (void)app.emit(capture_job_event, model::to_json(job));
}

Result<std::unique_ptr<FileKeeper>> FileKeeper::start(SharedState shared, std::shared_ptr<base::AppHandle> app) {
  std::unique_ptr<FileKeeper> keeper(new FileKeeper(std::move(shared), std::move(app)));
  try {
    keeper->thread_ = std::thread([raw = keeper.get()] {
      try {
        raw->run();
      } catch (...) {  // out of memory: the scans stay queued, and the next scan's write tries again
      }
    });
  } catch (const std::system_error& failure) {
    return base::fail(base::Error::from_code(failure.code()).context("start a thread"));
  }
  return keeper;
}

FileKeeper::FileKeeper(SharedState shared, std::shared_ptr<base::AppHandle> app)
    : shared_(std::move(shared)), app_(std::move(app)) {}

FileKeeper::~FileKeeper() {
  FileWrites& writes = *shared_.writes;
  {
    std::lock_guard lock(writes.outcome_mutex);
    stopping_ = true;
  }
  writes.outcome_changed.notify_all();
  if (thread_.joinable()) thread_.join();
}

void FileKeeper::run() {
  FileWrites& writes = *shared_.writes;
  // What the job list has been told of one file.
  struct Kept {
    std::string_view name;
    std::string_view in_memory;  // what exists in memory only while the file cannot be written
    WriteOutcome FileWrites::*outcome;
    std::uint64_t seen = 0;               // failed writes looked at so far
    std::optional<std::string> recorded;  // the failure the job list shows, until a write succeeds
  };
  std::array<Kept, 2> files{{{config_file, "settings are", &FileWrites::config, 0, std::nullopt},
                             {pending_file, "scans are", &FileWrites::pending, 0, std::nullopt}}};
  // Something to say: a failure not looked at yet, or a success after a failure that was said.
  auto news = [&] {
    return std::ranges::any_of(files, [&](const Kept& file) {
      const WriteOutcome& outcome = writes.*file.outcome;
      return outcome.failures != file.seen || (!outcome.failing && file.recorded);
    });
  };
  std::unique_lock lock(writes.outcome_mutex);
  while (!stopping_) {
    if (news()) {
      for (Kept& file : files) {
        const WriteOutcome& outcome = writes.*file.outcome;
        std::optional<std::pair<std::string, std::optional<std::string>>> said;
        if (outcome.failures != file.seen) {
          file.seen = outcome.failures;
          if (outcome.last_failure != file.recorded) {
            file.recorded = outcome.last_failure;
            said.emplace(std::string(file.name),
                         fmt::format("could not write {}: {}; {} kept in memory only until it can be written again "
                                     "(tried every {} s)",
                                     base::path_to_utf8(shared_.data_dir / file.name), *file.recorded, file.in_memory,
                                     pending_retry_interval.count()));
          }
        } else if (!outcome.failing && file.recorded) {
          file.recorded.reset();
          said.emplace(file.outcome == &FileWrites::pending
                           ? fmt::format("{} saved again: {}", file.name, scans_text(writes.saved_scans))
                           : fmt::format("{} saved again", file.name),
                       std::nullopt);
        }
        if (said) {
          lock.unlock();
          record(std::move(said->first), std::move(said->second));
          lock.lock();
        }
      }
      continue;
    }
    const bool failing =
        std::ranges::any_of(files, [&](const Kept& file) { return (writes.*file.outcome).failing.has_value(); });
    if (!failing) {
      writes.outcome_changed.wait(lock, [&] { return stopping_ || news(); });
      continue;
    }
    // Woken early by a write (of a scan, of the settings): that write was the try, and the wait starts again.
    if (writes.outcome_changed.wait_for(lock, pending_retry_interval, [&] { return stopping_ || news(); })) continue;
    const bool config_failing = writes.config.failing.has_value();
    const bool pending_failing = writes.pending.failing.has_value();
    lock.unlock();
    if (config_failing) (void)shared_.persist_config();
    if (pending_failing) (void)shared_.persist_pending();
    lock.lock();
  }
}

void FileKeeper::record(std::string label, std::optional<std::string> error) const {
  shared_.push_job(*app_, model::JobSummary{
                              .id = base::new_uuid_v4(),
                              .source = std::string(source_pending_scans),
                              .label = std::move(label),
                              .bytes = 0,
                              .barcodes = {},
                              .captured_at = base::rfc3339_now(),
                              .forwarded = false,
                              .error = std::move(error),
                          });
}

}  // namespace state
