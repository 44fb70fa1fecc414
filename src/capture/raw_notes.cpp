#include "capture/raw_notes.h"

#include <fcntl.h>
#include <fmt/format.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/uuid.h"
#include "capture/capture.h"
#include "capture/detail.h"

namespace capture::detail {
namespace fs = std::filesystem;

namespace {

// A note's name says how far its job got: received only, or handed on to the printer. Renaming it is the
// one step that can change what a start says of the label, so it is taken once the bytes are on disk.
constexpr std::string_view receiving_extension = ".receiving";
constexpr std::string_view printing_extension = ".printing";
// The note's first line, before the job's bytes; a longer one is no note of ours.
constexpr std::size_t header_limit = 64 * 1024;

constexpr std::string_view perhaps_printed_note =
    "the program ended while this label was printing; the printer may have received it: check the printer before "
    "printing it again";
constexpr std::string_view not_printed_note =
    "the program ended before this label went to the printer; it was not printed";

int open_note(const fs::path& path, bool create) {
#ifdef _WIN32
  int flags = _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT | (create ? _O_CREAT | _O_EXCL : 0);
  return ::_wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
#else
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : 0);
  return ::open(path.c_str(), flags, 0600);
#endif
}

bool flush_note(int fd) {
#ifdef _WIN32
  return ::_commit(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

void close_note(int fd) {
#ifdef _WIN32
  (void)::_close(fd);
#else
  (void)::close(fd);
#endif
}

// One note as a start finds it.
struct LeftNote {
  fs::path path;
  bool handed_on = false;
  fs::file_time_type written;
};

std::vector<LeftNote> notes_left(const fs::path& folder) {
  std::vector<LeftNote> notes;
  std::error_code failure;
  for (fs::directory_iterator it(folder, failure), end; !failure && it != end; it.increment(failure)) {
    const fs::path& path = it->path();
    bool printing = path.extension() == printing_extension;
    if (!printing && path.extension() != receiving_extension) continue;
    std::error_code ignored;
    notes.push_back({.path = path, .handed_on = printing, .written = fs::last_write_time(path, ignored)});
  }
  // In the order the jobs came, as far as their notes tell.
  std::ranges::sort(notes, {}, &LeftNote::written);
  return notes;
}

// The job of one note: its label and the bytes kept, or why the note cannot be read.
struct NotedJob {
  std::string label;
  std::string bytes;
};

std::expected<NotedJob, std::string> read_note(const fs::path& path, std::uint64_t limit) {
  auto text = base::read_regular_file(path, static_cast<std::size_t>(limit) + header_limit);
  if (!text) return std::unexpected(text.error().full());
  if (text->empty()) return std::unexpected("it is empty");
  auto end = text->find('\n');
  if (end == std::string::npos || end > header_limit) return std::unexpected("it has no header");
  NotedJob job;
  try {
    job.label = nlohmann::json::parse(std::string_view(*text).substr(0, end)).at("label").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("its header is damaged");
  }
  job.bytes = text->substr(end + 1);
  return job;
}

void record_note(const state::SharedState& shared, base::AppHandle& app, const LeftNote& note, std::uint64_t limit) {
  std::string what(note.handed_on ? perhaps_printed_note : not_printed_note);
  auto job = read_note(note.path, limit);
  if (!job) {
    push_failure_job(shared, app, source_raw_proxy, base::path_to_utf8(note.path),
                     fmt::format("{}; its barcodes are not known, as the program's note of it could not be read: {}",
                                 what, job.error()));
    return;
  }
  if (job->bytes.empty()) {
    // A note that could not be written keeps only its header.
    push_failure_job(shared, app, source_raw_proxy, job->label,
                     fmt::format("{}; its barcodes are not known, as its bytes could not be kept", what));
    return;
  }
  if (job->bytes.size() >= limit) {
    what += fmt::format("; only its first {} bytes were kept, and its barcodes were read from them", limit);
  }
  process_payload(shared, app, source_raw_proxy, job->label, job->bytes, false, std::move(what));
}

}  // namespace

RawJobNote::RawJobNote(fs::path data_dir, std::string label, std::uint64_t limit)
    : folder_(data_dir.empty() ? fs::path() : data_dir / raw_notes_folder), label_(std::move(label)), limit_(limit) {}

RawJobNote::~RawJobNote() { close(); }

// Written as it arrives but not flushed: a kill leaves what the system was given, and only the printer's
// taking the job makes a power cut matter (handed_on).
void RawJobNote::append(std::string_view bytes) {
  if (folder_.empty() || failed_ || bytes.empty() || kept_ >= limit_) return;
  bytes = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(limit_ - kept_, bytes.size())));
  std::string header;
  if (path_.empty()) {
    std::error_code ignored;
    fs::create_directory(folder_, ignored);
    path_ = folder_ / (base::new_uuid_v4() + std::string(receiving_extension));
    if (!open(true)) return;
    header = nlohmann::json{{"label", label_}}.dump() + "\n";
  } else if (fd_ < 0 && !open(false)) {
    return give_up();
  }
  // The header goes with the first bytes in one write: a kill leaves the note whole so far, or empty.
  auto written = header.empty() ? base::write_all(fd_, bytes) : base::write_all(fd_, header + std::string(bytes));
  if (!written) return give_up();
  header_bytes_ += header.size();
  kept_ += bytes.size();
}

void RawJobNote::handed_on() {
  if (folder_.empty() || handed_on_) return;
  handed_on_ = true;
  if (path_.empty()) return;
  bool flushed = fd_ < 0 || flush_note(fd_);
  close();  // a file held open cannot be renamed everywhere
  fs::path handed = path_;
  handed.replace_extension(printing_extension);
  std::error_code failure;
  if (flushed) fs::rename(path_, handed, failure);
  if (!flushed || failure) {
    // A note left as received would tell a start that the label was not printed: none is better.
    fs::remove(path_, failure);
    path_.clear();
    failed_ = true;
    return;
  }
  path_ = std::move(handed);
  (void)base::sync_folder(folder_);
}

void RawJobNote::recorded() {
  close();
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
  path_.clear();
  failed_ = true;  // the job is done: nothing more is noted
}

bool RawJobNote::open(bool create) {
  fd_ = open_note(path_, create);
  if (fd_ >= 0) return true;
  if (create) path_.clear();
  failed_ = true;
  return false;
}

void RawJobNote::close() {
  if (fd_ >= 0) close_note(std::exchange(fd_, -1));
}

// Bytes that did not all reach the note would be taken for the whole job: the note keeps its header only,
// which a start records as a label whose barcodes are not known.
void RawJobNote::give_up() {
  close();
  failed_ = true;
  std::error_code ignored;
  fs::resize_file(path_, header_bytes_, ignored);
}

void record_raw_jobs_left(const state::SharedState& shared, base::AppHandle& app, std::uint64_t limit) {
  if (shared.data_dir.empty()) return;
  for (const auto& note : notes_left(shared.data_dir / raw_notes_folder)) {
    record_note(shared, app, note, limit);
    std::error_code failure;
    if (!fs::remove(note.path, failure) && failure) {
      push_failure_job(shared, app, source_raw_proxy, base::path_to_utf8(note.path),
                       fmt::format("the note of the job recorded just before could not be removed, so the next "
                                   "start records it again: {}",
                                   base::Error::from_code(failure).full()));
    }
  }
}

void record_raw_jobs_left_once(const state::SharedState& shared, base::AppHandle& app, std::uint64_t limit) {
  static std::mutex mutex;
  static std::set<fs::path> recorded;
  std::lock_guard lock(mutex);
  if (!recorded.insert(shared.data_dir.lexically_normal()).second) return;
  record_raw_jobs_left(shared, app, limit);
}

}  // namespace capture::detail
