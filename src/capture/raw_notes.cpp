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

// The notes of this program's jobs in flight, by name: a start of capture while the last one's jobs are
// still in flight (new settings) leaves them to their jobs. A name is taken before its file is made and
// given back after the file is gone.
class LiveNotes {
 public:
  static LiveNotes& instance() {
    static LiveNotes notes;
    return notes;
  }
  void enter(const fs::path& name) {
    std::lock_guard lock(mutex_);
    names_.insert(name);
  }
  void leave(const fs::path& name) {
    std::lock_guard lock(mutex_);
    names_.erase(name);
  }
  bool contains(const fs::path& name) {
    std::lock_guard lock(mutex_);
    return names_.contains(name);
  }

 private:
  std::mutex mutex_;
  std::set<fs::path> names_;
};

// One note as a start finds it.
struct LeftNote {
  fs::path path;
  bool handed_on = false;
  fs::file_time_type written;
};

// The notes in `folder`, but for those of jobs still in flight; `failure` says why the folder could not be
// read whole.
std::vector<LeftNote> notes_left(const fs::path& folder, std::error_code& failure) {
  std::vector<LeftNote> notes;
  for (fs::directory_iterator it(folder, failure), end; !failure && it != end; it.increment(failure)) {
    const fs::path& path = it->path();
    bool printing = path.extension() == printing_extension;
    if (!printing && path.extension() != receiving_extension) continue;
    if (LiveNotes::instance().contains(path.stem())) continue;
    std::error_code ignored;
    notes.push_back({.path = path, .handed_on = printing, .written = fs::last_write_time(path, ignored)});
  }
  // In the order the jobs came, as far as their notes tell.
  std::ranges::sort(notes, {}, &LeftNote::written);
  return notes;
}

// The job of one note: its label and the bytes kept.
struct LeftJob {
  std::string label;
  std::string bytes;
};

base::Result<LeftJob> read_note(const fs::path& path, std::uint64_t limit) {
  auto text = base::read_regular_file(path, static_cast<std::size_t>(limit) + header_limit);
  if (!text) return base::fail(std::move(text.error()));
  if (text->empty()) return base::fail("it is empty");
  auto end = text->find('\n');
  if (end == std::string::npos || end > header_limit) return base::fail("it has no header");
  LeftJob job;
  try {
    job.label = nlohmann::json::parse(std::string_view(*text).substr(0, end)).at("label").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return base::fail("its header is damaged");
  }
  job.bytes = text->substr(end + 1);
  return job;
}

// False when the note is gone: its job ended and was recorded after the folder was listed.
bool record_note(const state::SharedState& shared, base::AppHandle& app, const LeftNote& note, std::uint64_t limit) {
  std::string what(note.handed_on ? perhaps_printed_note : not_printed_note);
  auto job = read_note(note.path, limit);
  if (!job && job.error().code() == std::errc::no_such_file_or_directory) return false;
  if (!job) {
    push_failure_job(shared, app, source_raw_proxy, base::path_to_utf8(note.path),
                     fmt::format("{}; its barcodes are not known, as the program's note of it could not be read: {}",
                                 what, job.error().full()));
  } else if (job->bytes.empty()) {
    // A note that could not be written keeps only its header.
    push_failure_job(shared, app, source_raw_proxy, job->label,
                     fmt::format("{}; its barcodes are not known, as its bytes could not be kept", what));
  } else {
    if (job->bytes.size() >= limit) {
      what += fmt::format("; only its first {} bytes were kept, and its barcodes were read from them", limit);
    }
    process_payload(shared, app, source_raw_proxy, job->label, job->bytes, false, std::move(what));
  }
  return true;
}

}  // namespace

RawJobNote::RawJobNote(fs::path data_dir, std::string label, std::uint64_t limit)
    : folder_(data_dir.empty() ? fs::path() : data_dir / raw_notes_folder), label_(std::move(label)), limit_(limit) {}

// A note not marked recorded stays for the next start, which may be one of this program.
RawJobNote::~RawJobNote() {
  close();
  if (!path_.empty()) LiveNotes::instance().leave(path_.stem());
}

// A note never costs its label: a note that fails keeps what it safely can, and the job goes on.
void RawJobNote::append(std::string_view bytes) {
  try {
    append_bytes(bytes);
  } catch (...) {
    give_up();
  }
}

void RawJobNote::handed_on() {
  try {
    mark_handed_on();
  } catch (...) {
    failed_ = true;
  }
}

// Written as it arrives but not flushed: a kill leaves what the system was given, and only the printer's
// taking the job makes a power cut matter (handed_on).
void RawJobNote::append_bytes(std::string_view bytes) {
  if (folder_.empty() || failed_ || bytes.empty() || kept_ >= limit_) return;
  bytes = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(limit_ - kept_, bytes.size())));
  std::string header;
  if (path_.empty()) {
    std::error_code ignored;
    // Made once for the data folder, and kept through a power cut like the notes in it.
    if (fs::create_directory(folder_, ignored)) (void)base::sync_folder(folder_.parent_path());
    path_ = folder_ / (base::new_uuid_v4() + std::string(receiving_extension));
    LiveNotes::instance().enter(path_.stem());
    if (!open(true)) return;
    header = nlohmann::json{{"label", label_}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else if (fd_ < 0 && !open(false)) {
    return give_up();
  }
  // The header goes with the first bytes in one write: a kill leaves the note whole so far, or empty.
  auto written = header.empty() ? base::write_all(fd_, bytes) : base::write_all(fd_, header + std::string(bytes));
  if (!written) return give_up();
  header_bytes_ += header.size();
  kept_ += bytes.size();
}

void RawJobNote::mark_handed_on() {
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
    LiveNotes::instance().leave(path_.stem());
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
  LiveNotes::instance().leave(path_.stem());
  path_.clear();
  failed_ = true;  // the job is done: nothing more is noted
}

bool RawJobNote::open(bool create) {
  fd_ = open_note(path_, create);
  if (fd_ >= 0) return true;
  if (create) {
    LiveNotes::instance().leave(path_.stem());
    path_.clear();
  }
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
  const fs::path folder = shared.data_dir / raw_notes_folder;
  std::error_code listing;
  auto notes = notes_left(folder, listing);
  if (listing && listing != std::errc::no_such_file_or_directory) {
    push_failure_job(shared, app, source_raw_proxy, base::path_to_utf8(folder),
                     fmt::format("the notes of the RAW jobs a program ended with could not all be read; a label it "
                                 "had received may have no record: {}",
                                 base::Error::from_code(listing).full()));
  }
  for (const auto& note : notes) {
    if (!record_note(shared, app, note, limit)) continue;
    std::error_code failure;
    if (!fs::remove(note.path, failure) && failure) {
      push_failure_job(shared, app, source_raw_proxy, base::path_to_utf8(note.path),
                       fmt::format("the note of the job recorded just before could not be removed, so the next "
                                   "start records it again: {}",
                                   base::Error::from_code(failure).full()));
    }
  }
}

}  // namespace capture::detail
