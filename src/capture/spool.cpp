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
#include "capture/spool_notes.h"
#include "core/state.h"
#ifdef _WIN32
#include "base/file_info_win.h"
#endif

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

#ifdef _WIN32
using namespace windows_files;
#else
using FileInfo = struct stat;
int stat_path(const fs::path& path, FileInfo& info) { return ::stat(path.c_str(), &info); }
int stat_fd(int fd, FileInfo& info) { return ::fstat(fd, &info); }
bool is_regular(const FileInfo& info) { return S_ISREG(info.st_mode); }
// Non-blocking, so that a pipe put in the file's place meanwhile cannot stall the open.
int open_for_reading(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }
ssize_t read_at(int fd, char* data, std::size_t size, std::int64_t offset) { return ::pread(fd, data, size, offset); }
bool held_by_another(int) { return false; }
const fs::path& long_form(const fs::path& path) { return path; }

// The path as this system compares names: whole and normalised, its letters as written.
fs::path path_key(const fs::path& path) {
  std::error_code failure;
  fs::path key = fs::absolute(path, failure);
  if (failure) key = path;
  key = key.lexically_normal();
  if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
  return key;
}

// The listing here tells nothing of a file without a look at it.
struct Seen {
  std::int64_t size = 0;
  timespec modified{};
};

struct Listing {
  std::vector<fs::path> paths;
  std::vector<std::optional<Seen>> seen;  // never filled here
  bool complete = true;
};

std::error_code list_folder(const fs::path& folder, Listing& listing) {
  std::error_code failure;
  fs::directory_iterator entries(folder, failure);
  if (failure) return failure;
  for (; entries != fs::directory_iterator(); entries.increment(failure)) {
    if (failure) break;
    listing.paths.push_back(entries->path());
  }
  listing.complete = !failure;
  return {};
}
#endif

// What tells one version of a file from another.
struct FileMark {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  timespec modified{};
  timespec changed{};  // the status change time: a change of permissions, too

  static FileMark of(const FileInfo& info) {
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
  }
  // The same bytes as were read: only content changes count, not a change of permissions.
  [[nodiscard]] bool same_content(const FileMark& other) const {
    return device == other.device && inode == other.inode && size == other.size && same(modified, other.modified);
  }
  bool operator==(const FileMark& other) const { return same_content(other) && same(changed, other.changed); }

 private:
  static bool same(timespec a, timespec b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
};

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

// Files forwarded and recorded whose move into "processed" failed (a virus scanner may hold a file against
// deletion, or the station may create files in the folder but not delete them): the file is never forwarded
// again, also after a restart, so the list lives in the data folder, replaced whole as config.json is. Each
// file is found by its path as the system compares names, so another spelling of the folder finds it, and
// its mark tells whether it is still the version that was printed.
class UnmovedFiles {
 public:
  enum class Listed { No, Owed, Due };  // Due: the move is owed and it is this file's turn to try it again

  static UnmovedFiles& instance() {
    static UnmovedFiles files;
    return files;
  }

  // Reads the list on first use. Until it is read, no file may be taken up: any could be on it.
  base::Result<void> load(const fs::path& data_dir) {
    std::lock_guard lock(mutex_);
    List& list = lists_[data_dir];
    if (list.loaded || data_dir.empty()) {
      list.loaded = true;
      return {};
    }
    auto text = base::read_regular_file(data_dir / file_name, unmoved_list_limit);
    if (!text && text.error().code() != std::errc::no_such_file_or_directory) return base::fail(text.error());
    if (text) {
      try {
        for (const auto& item : nlohmann::json::parse(*text)) {
          add(list, base::path_from_utf8(item.at("path").get<std::string>()), mark_of(item));
        }
      } catch (const nlohmann::json::exception& failure) {
        list.folders.clear();
        return base::fail(fmt::format("damaged: {}", failure.what()));
      }
    }
    list.unsaved = false;  // entries as read need no write, unless some are dropped
    drop_gone(list);
    list.loaded = true;
    return {};
  }

  // With `take_turn`, a file whose move is due has its turn used up: its next try waits a while, so that
  // many files that cannot be moved do not slow down every pass.
  Listed look_up(const fs::path& data_dir, const fs::path& path, const FileMark& mark, bool take_turn) {
    std::lock_guard lock(mutex_);
    Entry* entry = find(lists_[data_dir], path);
    if (entry == nullptr || !entry->mark.same_content(mark)) return Listed::No;
    auto now = std::chrono::steady_clock::now();
    if (!take_turn || now < entry->next_try) return Listed::Owed;
    entry->next_try = now + unmoved_move_retry;
    return Listed::Due;
  }

  // Whether a file the listing saw with this size and time is listed with them, and not due to be moved
  // (with `take_turn` as for look_up); a file that another file replaced with both is told at its turn.
  bool waits(const fs::path& data_dir, const fs::path& path, const Seen& seen, bool take_turn) {
    std::lock_guard lock(mutex_);
    const Entry* entry = find(lists_[data_dir], path);
    if (entry == nullptr || entry->mark.size != seen.size || entry->mark.modified.tv_sec != seen.modified.tv_sec ||
        entry->mark.modified.tv_nsec != seen.modified.tv_nsec) {
      return false;
    }
    return !take_turn || std::chrono::steady_clock::now() < entry->next_try;
  }

  // Saved at once: a forwarded file that a kill leaves off the list would be printed again.
  void remember(const fs::path& data_dir, const fs::path& path, const FileMark& mark) {
    std::lock_guard lock(mutex_);
    List& list = lists_[data_dir];
    add(list, path, mark).next_try = std::chrono::steady_clock::now() + unmoved_move_retry;
    store(data_dir, list);
  }

  void forget(const fs::path& data_dir, const fs::path& path) {
    std::lock_guard lock(mutex_);
    List& list = lists_[data_dir];
    fs::path key = path_key(path);
    auto folder = list.folders.find(key.parent_path());
    if (folder != list.folders.end() && folder->second.erase(key.filename()) > 0) list.unsaved = true;
  }

  // Forgets the files of `folder` that have left it.
  void keep_only(const fs::path& data_dir, const fs::path& folder, const std::set<fs::path>& present) {
    std::lock_guard lock(mutex_);
    List& list = lists_[data_dir];
    auto files = list.folders.find(path_key(folder));
    if (files == list.folders.end()) return;
    std::set<fs::path> names;
    for (const fs::path& path : present) names.insert(path_key(path).filename());
    if (std::erase_if(files->second, [&](const auto& entry) { return !names.contains(entry.first); }) > 0) {
      list.unsaved = true;
    }
  }

  // Writes the list when it changed since its last write. A write that fails is tried again on the next
  // call; the error of the first failure after a success comes back once, to be recorded.
  std::optional<base::Error> save(const fs::path& data_dir) {
    std::lock_guard lock(mutex_);
    List& list = lists_[data_dir];
    if (list.unsaved) store(data_dir, list);
    return std::exchange(list.unreported_failure, std::nullopt);
  }

  static fs::path path_of(const fs::path& data_dir) { return data_dir / file_name; }

 private:
  static constexpr std::string_view file_name = "spool-unmoved.json";
  // Far beyond any list that files still in their folders make; a larger one is an error, not a reset.
  static constexpr std::size_t unmoved_list_limit = std::size_t{1} << 30;
  static constexpr std::chrono::seconds unmoved_move_retry{1};

  struct Entry {
    fs::path path;  // as it was spelled when it was added, for the file
    FileMark mark;
    std::chrono::steady_clock::time_point next_try{};
  };
  // Keyed by the folder's and the name's keys.
  using Folders = std::map<fs::path, std::map<fs::path, Entry>>;
  struct List {
    bool loaded = false;
    Folders folders;
    bool unsaved = false;
    bool failing = false;
    std::optional<base::Error> unreported_failure;
  };

  static FileMark mark_of(const nlohmann::json& item) {
    detail::NotedFile file = detail::file_from_entry(item);
    return {.device = file.device, .inode = file.inode, .size = file.size, .modified = file.modified};
  }

  static Entry& add(List& list, const fs::path& path, const FileMark& mark) {
    fs::path key = path_key(path);
    Entry& entry = list.folders[key.parent_path()][key.filename()];
    entry.path = path;
    entry.mark = mark;
    list.unsaved = true;
    return entry;
  }

  static Entry* find(List& list, const fs::path& path) {
    if (list.folders.empty()) return nullptr;
    fs::path key = path_key(path);
    auto folder = list.folders.find(key.parent_path());
    if (folder == list.folders.end()) return nullptr;
    auto found = folder->second.find(key.filename());
    return found == folder->second.end() ? nullptr : &found->second;
  }

  // Drops the entries whose file has left its folder, watched or not, one listing per folder. A folder that
  // is gone while the one above it is there takes its entries with it; one that cannot be looked at (a
  // drive or share away for now) keeps them.
  static void drop_gone(List& list) {
    for (auto folder = list.folders.begin(); folder != list.folders.end();) {
      Listing listing;
      std::error_code failure = list_folder(folder->first, listing);
      if (!failure && listing.complete) {
        std::set<fs::path> names;
        for (const fs::path& path : listing.paths) names.insert(path_key(path).filename());
        if (std::erase_if(folder->second, [&](const auto& entry) { return !names.contains(entry.first); }) > 0) {
          list.unsaved = true;
        }
      } else if (failure) {
        std::error_code ignored;
        if (!fs::exists(long_form(folder->first), ignored) && !ignored &&
            fs::is_directory(long_form(folder->first.parent_path()), ignored)) {
          folder->second.clear();
          list.unsaved = true;
        }
      }
      folder = folder->second.empty() ? list.folders.erase(folder) : std::next(folder);
    }
  }

  static void store(const fs::path& data_dir, List& list) {
    if (data_dir.empty()) return;
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [folder, files] : list.folders) {
      for (const auto& [name, entry] : files) {
        const FileMark& mark = entry.mark;
        entries.push_back(detail::file_entry({.path = entry.path,
                                              .device = mark.device,
                                              .inode = mark.inode,
                                              .size = mark.size,
                                              .modified = mark.modified}));
      }
    }
    auto written = state::replace_file(data_dir / file_name, entries.dump());
    list.unsaved = !written;
    if (written) {
      list.failing = false;
    } else if (!list.failing) {
      list.failing = true;
      list.unreported_failure = std::move(written.error());
    }
  }

  std::mutex mutex_;
  std::map<fs::path, List> lists_;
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
        detail::push_failure_job(
            shared_, *app_, source_spool_folder, base::path_to_utf8(UnmovedFiles::path_of(shared_.data_dir)),
            fmt::format("the list of printed spool files not yet moved could not be read, so no spool file is "
                        "printed until it can be: {}",
                        text));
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

    std::set<fs::path> present;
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
      take_up(path, i < listing.seen.size() ? listing.seen[i] : std::nullopt);
    }
    // Forget files that left the folder, so a new file under an old name is a new job. A listing that broke
    // off names only some files: forgetting the rest would take stuck files up again.
    if (listing.complete && !stopped) {
      StuckFiles::instance().keep_only(folder_, present);
      unmoved.keep_only(shared_.data_dir, folder_, present);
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

  void take_up(const fs::path& path, const std::optional<Seen>& seen) {
    fs::path name = path.filename();
    if (!is_job_name(name)) return;
    UnmovedFiles& unmoved = UnmovedFiles::instance();
    // Listed and not its turn, as far as the listing tells: no need to open it.
    if (seen && unmoved.waits(shared_.data_dir, path, *seen, moves_tried_ < unmoved_moves_per_pass)) return;
    // Links followed. Only regular files: reading a pipe or device would stall the route.
    FileInfo info{};
    if (stat_path(path, info) != 0 || !is_regular(info)) return;
    FileMark mark = FileMark::of(info);
    // Forwarded already: only its move is owed, tried again for a few files per pass.
    switch (unmoved.look_up(shared_.data_dir, path, mark, moves_tried_ < unmoved_moves_per_pass)) {
      case UnmovedFiles::Listed::No:
        break;
      case UnmovedFiles::Listed::Due:
        ++moves_tried_;
        if (move_into_processed(path, label_for(name))) unmoved.forget(shared_.data_dir, path);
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
    for (const auto& noted : notes.noted_in(shared_.data_dir, folder_)) {
      record_perhaps_printed(noted);
      notes.drop(shared_.data_dir, noted.path);
    }
  }

  void record_perhaps_printed(const detail::NotedFile& noted) {
    constexpr std::string_view perhaps_printed_note =
        "the program ended while this file was printing; the printer may have received it: check the printer "
        "before printing it again";
    const FileMark left{.device = noted.device, .inode = noted.inode, .size = noted.size, .modified = noted.modified};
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

  static detail::NotedFile noted_file(const fs::path& path, const FileMark& mark) {
    return {.path = path, .device = mark.device, .inode = mark.inode, .size = mark.size, .modified = mark.modified};
  }

  // Moves the file into "processed", unless it is no longer the version that was read: a program that
  // wrote the name again meanwhile has a new job there, for the next pass. The file is opened as for
  // reading meanwhile, so that no writer can start between the check and the move.
  void move_away(const fs::path& path, std::string_view label, const FileMark& read_mark) {
    UnmovedFiles& unmoved = UnmovedFiles::instance();
    Descriptor held(open_for_reading(path));
    if (held.get() < 0) {
      // A writer has it open, or it cannot be looked at: what was printed stays listed until it changes.
      if (errno != ENOENT) unmoved.remember(shared_.data_dir, path, read_mark);
      return;
    }
    FileInfo info{};
    if (stat_fd(held.get(), info) != 0) return unmoved.remember(shared_.data_dir, path, read_mark);
    FileMark now = FileMark::of(info);
    if (!now.same_content(read_mark)) return;
    if (!move_into_processed(path, label)) unmoved.remember(shared_.data_dir, path, now);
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
  int moves_tried_ = 0;  // moves of listed files tried in this pass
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
