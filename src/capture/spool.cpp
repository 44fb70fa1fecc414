// The two folder routes: one loop that takes up settled job files, forwards them, records them and moves
// them into "processed".
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/uuid.h"
#include "capture/capture.h"
#include "capture/detail.h"
#include "capture/folder_files.h"
#include "capture/spool_notes.h"
#include "capture/spool_unmoved.h"
#include "core/state.h"

namespace capture {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> job_extensions = {"zpl", "raw", "prn", "spl", "ps",
                                                            "pdf", "png", "jpg", "jpeg"};
constexpr std::string_view processed_folder = "processed";
constexpr std::string_view unnamed_label = "spool-job";
const std::vector<model::DecodedBarcode> no_barcodes;
// Moves of listed files tried again in one pass: hundreds of them must not hold up the files behind.
constexpr int unmoved_moves_per_pass = 16;

bool is_job_name(const fs::path& name) {
  std::string extension = base::path_to_utf8(name.extension());  // "" for ".hidden" and names without a dot
  if (extension.size() < 2) return false;
  extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(job_extensions.begin(), job_extensions.end(), extension) != job_extensions.end();
}

std::string label_for(const fs::path& name) {
  return base::path_to_utf8_exact(name).value_or(std::string(unnamed_label));
}

// A processed name longer than this cannot be created, and the file would never leave the folder.
constexpr std::size_t max_name_bytes = 255;

// "{time}-{uuid}-{label}", the label shortened when the whole would not fit, its extension kept.
std::string processed_name(std::string_view label) {
  std::string safe(label);
  std::replace(safe.begin(), safe.end(), '/', '_');
  std::replace(safe.begin(), safe.end(), '\\', '_');
  std::string prefix = fmt::format("{}-{}-", base::file_stamp(base::utc_now()), base::new_uuid_v4());
  std::size_t room = max_name_bytes - prefix.size();
  if (safe.size() > room) {
    std::string extension = base::path_to_utf8(base::path_from_utf8(safe).extension());
    std::size_t keep = room - extension.size();
    // Never end in the middle of a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(safe[keep]) & 0xC0) == 0x80) --keep;
    safe = safe.substr(0, keep) + extension;
  }
  return prefix + safe;
}

using detail::FileIdentity;
using detail::FileInfo;
using detail::FileKey;
using detail::FileMark;
using detail::held_by_another;
using detail::identity_of;
using detail::is_regular;
using detail::key_of;
using detail::list_folder;
using detail::Listing;
using detail::long_form;
using detail::open_for_reading;
using detail::read_at;
using detail::Seen;
using detail::stat_fd;
using detail::stat_path;
using detail::UnmovedFiles;

std::chrono::system_clock::time_point as_time_point(timespec time) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
}

// Files recorded as unreadable and left in their folder, for the life of the program: the page restarts
// capture after every save of the settings, and a stuck file must not be recorded again each time.
class StuckFiles {
 public:
  static StuckFiles& instance() {
    static StuckFiles files;
    return files;
  }
  bool contains(const fs::path& folder, const fs::path& path, const FileMark& mark) {
    std::lock_guard lock(mutex_);
    auto& files = folders_[folder];
    auto found = files.find(path);
    return found != files.end() && found->second == mark;
  }
  void remember(const fs::path& folder, const fs::path& path, const FileMark& mark) {
    std::lock_guard lock(mutex_);
    folders_[folder][path] = mark;
  }
  // Forgets the files of `folder` that have left it, so a new file under an old name is a new job.
  void keep_only(const fs::path& folder, const std::set<fs::path>& present) {
    std::lock_guard lock(mutex_);
    std::erase_if(folders_[folder], [&](const auto& entry) { return !present.contains(entry.first); });
  }

 private:
  std::mutex mutex_;
  std::map<fs::path, std::map<fs::path, FileMark>> folders_;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// One version of a job file as read: its bytes up to the limit, and its mark when it was opened.
struct ReadFile {
  std::string bytes;
  FileMark mark;
  bool whole = true;  // false: the file is larger than the limit, `bytes` holds its start
};

// The file's bytes up to `limit`, in a buffer sized once from the file's size; no value when the file
// changed size while it was read (its writer is still at work).
base::Result<std::optional<ReadFile>> read_job_file(int fd, std::uint64_t limit) {
  FileInfo info{};
  if (stat_fd(fd, info) != 0) return base::fail(base::Error::from_errno(errno));
  ReadFile file{.bytes = {}, .mark = FileMark::of(info), .whole = true};
  auto size = static_cast<std::uint64_t>(info.st_size);
  // One byte more than expected tells a file that grew, or one beyond the limit.
  std::size_t capacity = static_cast<std::size_t>(std::min(size, limit)) + 1;
  int read_error = 0;
  file.bytes.resize_and_overwrite(capacity, [&](char* data, std::size_t room) {
    std::size_t got = 0;
    while (got < room) {
      ssize_t n = ::read(fd, data + got, room - got);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        read_error = errno;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  if (read_error != 0) return base::fail(base::Error::from_errno(read_error));
  if (size > limit) {
    if (file.bytes.size() <= limit) return std::nullopt;
    file.bytes.resize(limit);
    file.whole = false;
    return file;
  }
  if (file.bytes.size() != size) return std::nullopt;
  return file;
}

// Sends the whole file, from memory when it was read whole, else streamed from the open file. After a stop
// the whole file keeps to the stop's time for finishing jobs, counted once from `stop_began()`, however
// many chunks it takes: a large file to a slow printer would otherwise hold the stop for as long as it
// prints.
Forwarding send_file_upstream(std::string_view forward_addr, std::chrono::milliseconds timeout,
                              const StopFlag& stop_flag, const std::function<StopTime()>& stop_began,
                              const ReadFile& file, int fd) {
  auto upstream = detail::open_upstream(forward_addr, timeout);
  if (!upstream) return {false, std::move(upstream.error())};
  const base::Socket* no_sender = nullptr;
  auto stopped = [](const base::Error& why) {
    return Forwarding{false, fmt::format("{}: {}", detail::forward_stopped_error, why.full())};
  };
  auto send = [&](std::string_view bytes) -> std::optional<Forwarding> {
    auto sent = detail::send_upstream(*upstream, bytes, stop_flag, no_sender, stop_began());
    switch (sent.kind) {
      case detail::Sent::Kind::All:
        return std::nullopt;
      case detail::Sent::Kind::Stopped:
        return stopped(*sent.error);
      case detail::Sent::Kind::Failed:
      case detail::Sent::Kind::SenderReset:
        break;
    }
    return Forwarding{false, fmt::format("forward write failed: {}", sent.error->full())};
  };
  if (file.whole) {
    if (auto failed = send(file.bytes)) return *failed;
    return {true, std::nullopt};
  }
  std::array<char, 256 * 1024> chunk{};
  for (std::int64_t offset = 0;;) {
    // A printer quick enough never to make a write wait is cut off here.
    if (auto began = stop_began(); began && std::chrono::steady_clock::now() >= *began + lp_stop_wait) {
      return stopped(base::Error("the stop's time for finishing jobs ran out"));
    }
    auto got = read_at(fd, chunk.data(), chunk.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {false, fmt::format("spool file read failed: {}", base::Error::from_errno(errno).full())};
    if (got == 0) return {true, std::nullopt};
    if (auto failed = send({chunk.data(), static_cast<std::size_t>(got)})) return *failed;
    offset += got;
  }
}

class FolderRoute {
 public:
  FolderRoute(model::AppConfig settings, state::SharedState shared, AppHandlePtr app, StopFlag stop_flag,
              fs::path folder, std::string source, bool already_forwarded, CaptureProfile profile,
              ConnectionsPtr connections)
      : settings_(std::move(settings)),
        shared_(std::move(shared)),
        app_(std::move(app)),
        stop_flag_(std::move(stop_flag)),
        folder_(std::move(folder)),
        source_(std::move(source)),
        already_forwarded_(already_forwarded),
        profile_(std::move(profile)),
        connections_(std::move(connections)) {}

  void run() {
    std::error_code ignored;
    fs::create_directories(long_form(folder_ / processed_folder), ignored);
    while (!stop_flag_->load()) {
      if (!guarded_pass()) {
        detail::pause(stop_flag_, profile_.timings.spool_list_retry);
        continue;
      }
      detail::pause(stop_flag_, profile_.timings.spool_pass_pause);
    }
    try {
      save_unmoved();
    } catch (...) {  // recording the failure failed; the list stays in memory for the next start of capture
    }
  }

 private:
  // A route thread that ended here would look alive while nothing watches the folder: an unexpected
  // failure is recorded as a job instead, and the next pass comes as after a listing failure.
  bool guarded_pass() {
    std::string text;
    try {
      if (pass()) {
        route_failure_.reset();
        return true;
      }
      return false;
    } catch (const std::exception& failure) {
      text = failure.what();
    } catch (...) {
      text = "unknown error";
    }
    try {
      if (route_failure_ != text) {
        detail::push_failure_job(shared_, *app_, source_spool_folder, base::path_to_utf8(folder_),
                                 fmt::format("spool route failed: {}", text));
        route_failure_ = std::move(text);
      }
    } catch (...) {  // recording failed too; the route goes on all the same
    }
    return false;
  }

  // One look at the folder; false when it could not be listed, or nothing in it may be taken up yet.
  bool pass() {
    UnmovedFiles& unmoved = UnmovedFiles::instance();
    if (auto loaded = unmoved.load(shared_.data_dir); !loaded) {
      std::string text = loaded.error().full();
      if (unmoved_failure_ != text) {
        std::string list = base::path_to_utf8(UnmovedFiles::path_of(shared_.data_dir));
        detail::push_failure_job(
            shared_, *app_, source_spool_folder, list,
            fmt::format("the list of printed spool files not yet moved, {}, could not be read: {}; no spool file is "
                        "printed until it is mended or deleted, and once it is deleted the files it listed may "
                        "print again",
                        list, text));
        unmoved_failure_ = std::move(text);
      }
      return false;
    }
    unmoved_failure_.reset();

    // Before any file is taken up: a failure here comes back on the next pass, never printing the file.
    if (!left_printing_recorded_) {
      record_left_printing();
      left_printing_recorded_ = true;
    }
    Listing listing;
    if (std::error_code failure = list_folder(folder_, listing)) {
      std::string text = base::Error::from_code(failure).full();
      // Recorded when the failure starts or changes, not on every retry.
      if (listing_failure_ != text) {
        detail::push_failure_job(shared_, *app_, source_spool_folder, base::path_to_utf8(folder_),
                                 fmt::format("spool read failed: {}", text));
        listing_failure_ = std::move(text);
      }
      return false;
    }
    listing_failure_.reset();

    folder_id_ = listing.folder ? identity_of(*listing.folder) : FileIdentity{};
    std::set<fs::path> present;
    std::set<FileKey> present_files;
    bool judged = true;  // every job file's identity known, so listed files missing from the folder are gone
    bool stopped = false;
    moves_tried_ = 0;
    for (std::size_t i = 0; i < listing.paths.size(); ++i) {
      // The files not yet taken up wait for the next start: each could otherwise hold the stop up in turn.
      if (stop_flag_->load()) {
        stopped = true;
        break;
      }
      const fs::path& path = listing.paths[i];
      present.insert(path);
      std::optional<FileKey> key = take_up(listing, path, i < listing.seen.size() ? listing.seen[i] : std::nullopt);
      if (key) {
        present_files.insert(*key);
      } else if (is_job_name(path.filename()) && errno != ENOENT) {
        judged = false;
      }
    }
    // Forget files that left the folder, so a new file under an old name is a new job. A listing that broke
    // off names only some files: forgetting the rest would take stuck files up again.
    if (listing.complete && !stopped) {
      StuckFiles::instance().keep_only(folder_, present);
      if (judged) unmoved.keep_only(shared_.data_dir, folder_id_, present_files);
    }
    save_unmoved();
    return true;
  }

  // A list that cannot be saved stays in memory, which still keeps this run from printing its files again,
  // and is saved on a later pass; its failure is recorded once.
  void save_unmoved() {
    if (auto failed = UnmovedFiles::instance().save(shared_.data_dir)) {
      detail::push_failure_job(
          shared_, *app_, source_spool_folder, base::path_to_utf8(UnmovedFiles::path_of(shared_.data_dir)),
          fmt::format("the list of printed spool files not yet moved could not be saved: {}", failed->full()));
    }
  }

  // Takes up one entry of the listing if it is a job file that is due. Returns what the file is, where it
  // could be told: nothing for a name that is no job's, or a file that could not be looked at (errno says
  // why).
  std::optional<FileKey> take_up(const Listing& listing, const fs::path& path, const std::optional<Seen>& seen) {
    fs::path name = path.filename();
    errno = ENOENT;
    if (!is_job_name(name)) return std::nullopt;
    UnmovedFiles& unmoved = UnmovedFiles::instance();
    // Listed and not its turn, as far as the listing tells: no need to open it.
    if (seen) {
      FileIdentity id = identity_of(listing, *seen);
      if (unmoved.waits(shared_.data_dir, id, *seen, moves_tried_ < unmoved_moves_per_pass)) return key_of(path, id);
    }
    // Links followed. Only regular files: reading a pipe or device would stall the route.
    FileInfo info{};
    if (stat_path(path, info) != 0) return std::nullopt;
    FileMark mark = FileMark::of(info);
    FileKey key = key_of(path, mark.id);
    if (!is_regular(info)) return key;
    take_up_file(path, mark);
    return key;
  }

  void take_up_file(const fs::path& path, const FileMark& mark) {
    fs::path name = path.filename();
    UnmovedFiles& unmoved = UnmovedFiles::instance();
    // Forwarded already: only its move is owed, tried again for a few files per pass.
    switch (unmoved.look_up(shared_.data_dir, path, mark, moves_tried_ < unmoved_moves_per_pass)) {
      case UnmovedFiles::Listed::No:
        break;
      case UnmovedFiles::Listed::Due:
        ++moves_tried_;
        if (move_into_processed(path, label_for(name))) unmoved.forget(shared_.data_dir, path, mark);
        return;
      case UnmovedFiles::Listed::Owed:
        return;
    }
    if (std::chrono::system_clock::now() - as_time_point(mark.modified) < profile_.timings.spool_settle_age) return;
    // A file recorded before but not moved away, or unreadable, waits until it changes.
    StuckFiles& stuck = StuckFiles::instance();
    if (stuck.contains(folder_, path, mark)) return;

    std::string label = label_for(name);
    auto failed_read = [&](int code) {
      process_payload(shared_, *app_, source_, label, {}, false,
                      fmt::format("spool file read failed: {}", base::Error::from_errno(code).full()));
      stuck.remember(folder_, path, mark);
    };
    Descriptor fd(open_for_reading(path));
    if (fd.get() < 0 && held_by_another(errno)) return;  // not ready yet: tried again on a later pass
    if (fd.get() < 0) return failed_read(errno);
    std::uint64_t limit = profile_.timings.max_copy_bytes;
    auto read = read_job_file(fd.get(), limit);
    if (!read) return failed_read(read.error().code().value() != 0 ? read.error().code().value() : EIO);
    if (!*read) return;  // still being written: taken up once it settles
    ReadFile& file = **read;
    std::uint64_t total = static_cast<std::uint64_t>(file.mark.size);
    // Read whole: its writer may write the next job under the name while this one is forwarded.
    if (file.whole) fd.close();

    // The note keeps what a start needs to record this version should the program end while it prints,
    // whatever becomes of the file meanwhile.
    auto barcodes = detail::job_barcodes(file.bytes);
    std::string job_id = base::new_uuid_v4();
    detail::NotedFile noted = noted_file(path, file.mark);
    noted.job = detail::NotedJob{.id = job_id, .label = label, .barcodes = barcodes.value_or(no_barcodes)};
    detail::PrintingNote printing(shared_.data_dir, noted, prints());
    Forwarding result = forward(file, path, fd.get());
    if (!file.whole && !result.error) result.error = capped_copy_note(limit, result.forwarded);
    if (!barcodes && !result.error) result.error = std::string(detail::barcode_parser_failed);
    try {
      detail::record_job(shared_, *app_,
                         model::JobSummary{.id = std::move(job_id),
                                           .source = source_,
                                           .label = label,
                                           .bytes = total,
                                           .barcodes = std::move(barcodes).value_or(no_barcodes),
                                           .captured_at = {},
                                           .forwarded = result.forwarded,
                                           .error = std::move(result.error)});
    } catch (...) {
      // Forwarded already: the file leaves the folder all the same, so it is never printed twice.
      move_away(path, label, file.mark);
      throw;
    }
    printing.recorded();
    move_away(path, label, file.mark);
  }

  // A file that a program ended while printing (killed, or its session's power cut) may have reached the
  // printer: it is recorded for a person to check and moved, never printed again. Its barcodes are queued, as
  // for an "lp" that had to be ended: a label that printed has its scans, and one printed again by hand is
  // flagged as a duplicate.
  void record_left_printing() {
    auto& notes = detail::PrintingNotes::instance();
    folder_id_ = detail::folder_identity(folder_);
    for (const auto& noted : notes.noted_in(shared_.data_dir, folder_)) {
      record_perhaps_printed(here(noted));
      notes.drop(shared_.data_dir, noted);
    }
  }

  // The noted file under this route's spelling of its folder, where it is there; the spelling the note
  // was written with may be gone (a drive letter or a share of a station that is set up otherwise now).
  [[nodiscard]] detail::NotedFile here(detail::NotedFile noted) const {
    fs::path path = folder_ / noted.path.filename();
    FileInfo info{};
    if (stat_path(path, info) == 0 && (!noted.id.known() || identity_of(info) == noted.id)) noted.path = path;
    return noted;
  }

  void record_perhaps_printed(const detail::NotedFile& noted) {
    constexpr std::string_view perhaps_printed_note =
        "the program ended while this file was printing; the printer may have received it: check the printer "
        "before printing it again";
    const FileMark left{.id = noted.id, .size = noted.size, .modified = noted.modified};
    // Whether the file in the folder is still the version that was printing.
    FileInfo info{};
    const bool there = stat_path(noted.path, info) == 0 && is_regular(info) && FileMark::of(info).same_content(left);
    const std::optional<detail::NotedJob>& job = noted.job;
    std::string label = job ? job->label : label_for(noted.path.filename());
    // Recorded before the program ended (its scans are pending when the note could not say so yet): only its
    // move is owed.
    if (job && (job->recorded || scans_pending(job->id))) {
      if (there) move_away(noted.path, label, left);
      return;
    }
    // Recorded already: only its move is owed, and the pass sees to it.
    if (there &&
        UnmovedFiles::instance().look_up(shared_.data_dir, noted.path, left, false) != UnmovedFiles::Listed::No) {
      return;
    }
    std::string error(perhaps_printed_note);
    if (job) {
      // The note tells that version whatever became of its file; a new file under the name is a new job.
      if (!job->barcodes) error += "; it had too many barcodes to keep them all, so none were queued";
      detail::record_job(shared_, *app_,
                         model::JobSummary{.id = job->id,
                                           .source = source_,
                                           .label = label,
                                           .bytes = static_cast<std::uint64_t>(noted.size),
                                           .barcodes = job->barcodes.value_or(no_barcodes),
                                           .captured_at = {},
                                           .forwarded = false,
                                           .error = std::move(error)});
      if (there) move_away(noted.path, label, left);
      return;
    }
    // A note of an earlier program tells only the file: one that is gone or has new content is no longer
    // the one that was printing.
    if (!there) return;
    std::string bytes;
    Descriptor fd(open_for_reading(noted.path));
    base::Result<std::optional<ReadFile>> read = base::fail(base::Error::from_errno(errno));
    if (fd.get() >= 0) read = read_job_file(fd.get(), profile_.timings.max_copy_bytes);
    if (read && !(*read && (*read)->mark.same_content(left))) return;  // written again meanwhile: a new job
    if (read) {
      bytes = std::move((*read)->bytes);
    } else {
      error += fmt::format("; its barcodes could not be read: {}", read.error().full());
    }
    process_payload(shared_, *app_, source_, label, bytes, false, std::move(error),
                    static_cast<std::uint64_t>(noted.size));
    move_away(noted.path, label, left);
  }

  // Whether scans of the job are queued: it was recorded, though a kill came before its note could say so.
  bool scans_pending(std::string_view job_id) const {
    auto pending = shared_.pending->lock();
    return std::any_of(pending->begin(), pending->end(), [&](const model::ScanEvent& scan) {
      const auto& metadata = scan.source_metadata;
      auto id = metadata.is_object() ? metadata.find("jobId") : metadata.end();
      return id != metadata.end() && id->is_string() && id->get_ref<const std::string&>() == job_id;
    });
  }

  [[nodiscard]] detail::NotedFile noted_file(const fs::path& path, const FileMark& mark) const {
    return {.path = path, .id = mark.id, .folder = folder_id_, .size = mark.size, .modified = mark.modified};
  }

  // Moves the file into "processed", unless it is no longer the version that was read: a program that
  // wrote the name again meanwhile has a new job there, for the next pass. The file is opened as for
  // reading meanwhile, so that no writer can start between the check and the move.
  void move_away(const fs::path& path, std::string_view label, const FileMark& read_mark) {
    UnmovedFiles& unmoved = UnmovedFiles::instance();
    Descriptor held(open_for_reading(path));
    if (held.get() < 0) {
      // A writer has it open, or it cannot be looked at: what was printed stays listed until it changes.
      if (errno != ENOENT) unmoved.remember(shared_.data_dir, path, folder_id_, read_mark);
      return;
    }
    FileInfo info{};
    if (stat_fd(held.get(), info) != 0) return unmoved.remember(shared_.data_dir, path, folder_id_, read_mark);
    FileMark now = FileMark::of(info);
    if (!now.same_content(read_mark)) return;
    if (!move_into_processed(path, label)) unmoved.remember(shared_.data_dir, path, folder_id_, now);
  }

  bool move_into_processed(const fs::path& path, std::string_view label) {
    fs::path processed = folder_ / processed_folder;
    const fs::path target = processed / base::path_from_utf8(processed_name(label));
    std::error_code failure;
    fs::rename(long_form(path), long_form(target), failure);
    if (failure) {
      // The folder may have been deleted and made again while the route runs; a watched folder that is
      // gone is not made again here.
      std::error_code ignored;
      if (fs::create_directory(long_form(processed), ignored)) {
        failure.clear();
        fs::rename(long_form(path), long_form(target), failure);
      }
    }
    return !failure;
  }

  // Whether forward() sends files to a printer: only then can a kill leave one printing.
  [[nodiscard]] bool prints() const {
    if (already_forwarded_ && profile_.cups) return false;
    if (!base::is_blank(settings_.forward_addr)) return true;
#ifdef _WIN32
    return false;
#else
    return profile_.cups && !base::is_blank(settings_.forward_printer);
#endif
  }

  // When the stop of capture began, once it has.
  StopTime stop_began() {
    if (!stop_flag_->load()) return std::nullopt;
    if (connections_) return connections_->stop_began();
    if (!flag_seen_) flag_seen_ = std::chrono::steady_clock::now();
    return flag_seen_;
  }

  Forwarding forward(const ReadFile& file, [[maybe_unused]] const fs::path& path, int fd) {
    if (already_forwarded_ && profile_.cups) return {true, std::nullopt};
    if (!base::is_blank(settings_.forward_addr)) {
      return send_file_upstream(
          settings_.forward_addr, profile_.timings.forward_connect_timeout, stop_flag_, [this] { return stop_began(); },
          file, fd);
    }
#ifndef _WIN32
    if (profile_.cups && !base::is_blank(settings_.forward_printer)) {
      auto limit = profile_.timings.lp_time_limit;
      return file.whole
                 ? forward_to_system_printer(settings_.forward_printer, file.bytes, stop_flag_, limit, stop_began())
                 : forward_file_to_system_printer(settings_.forward_printer, path, stop_flag_, limit, stop_began());
    }
#endif
    return {false, std::nullopt};
  }

  model::AppConfig settings_;
  state::SharedState shared_;
  AppHandlePtr app_;
  StopFlag stop_flag_;
  fs::path folder_;
  std::string source_;
  bool already_forwarded_;
  CaptureProfile profile_;
  ConnectionsPtr connections_;
  std::optional<std::chrono::steady_clock::time_point> flag_seen_;  // without `connections_`
  std::optional<std::string> listing_failure_;
  std::optional<std::string> route_failure_;
  std::optional<std::string> unmoved_failure_;
  FileIdentity folder_id_;  // what the watched folder is, as of the last look at it
  int moves_tried_ = 0;     // moves of listed files tried in this pass
  bool left_printing_recorded_ = false;
};

}  // namespace

void spool_folder_loop(model::AppConfig settings, state::SharedState shared, AppHandlePtr app, StopFlag stop_flag,
                       fs::path folder, std::string source, bool already_forwarded, CaptureProfile profile,
                       ConnectionsPtr connections) {
  FolderRoute(std::move(settings), std::move(shared), std::move(app), std::move(stop_flag), std::move(folder),
              std::move(source), already_forwarded, std::move(profile), std::move(connections))
      .run();
}

}  // namespace capture
