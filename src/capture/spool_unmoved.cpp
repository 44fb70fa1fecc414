#include "capture/spool_unmoved.h"

#include <fmt/format.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "capture/spool_notes.h"
#include "core/state.h"

namespace capture::detail {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view file_name = "spool-unmoved.json";
// Far beyond any list that files still in their folders make; a larger one is an error, not a reset.
constexpr std::size_t unmoved_list_limit = std::size_t{1} << 30;
constexpr std::chrono::seconds unmoved_move_retry{1};

// The entries of the list file. Anything but a list of entries is damaged, as a file cut short is: an
// empty object or `null` read as an empty list would forget every file it held, and print them again.
base::Result<std::vector<NotedFile>> read_list(const fs::path& path) {
  auto text = base::read_regular_file(path, unmoved_list_limit);
  if (!text) return base::fail(text.error());
  std::vector<NotedFile> files;
  try {
    nlohmann::json list = nlohmann::json::parse(*text);
    text->clear();
    if (!list.is_array()) return base::fail(std::string("damaged: not a list of files"));
    files.reserve(list.size());
    for (const auto& item : list) files.push_back(file_from_entry(item));
  } catch (const nlohmann::json::exception& failure) {
    return base::fail(fmt::format("damaged: {}", failure.what()));
  }
  return files;
}

// What is in a folder, by what each file is; nothing when the folder cannot be judged (a file in it cannot
// be looked at).
std::optional<std::set<FileKey>> files_in(const Listing& listing) {
  std::set<FileKey> present;
  for (std::size_t i = 0; i < listing.paths.size(); ++i) {
    const fs::path& path = listing.paths[i];
    if (i < listing.seen.size() && listing.seen[i]) {
      if (FileIdentity id = identity_of(listing, *listing.seen[i]); id.known()) {
        present.insert(key_of(path, id));
        continue;
      }
    }
    FileInfo info{};
    if (stat_path(path, info) == 0) {
      if (is_regular(info)) present.insert(key_of(path, identity_of(info)));
    } else if (errno != ENOENT) {
      return std::nullopt;
    }
  }
  return present;
}

}  // namespace

UnmovedFiles& UnmovedFiles::instance() {
  static UnmovedFiles files;
  return files;
}

fs::path UnmovedFiles::path_of(const fs::path& data_dir) { return data_dir / file_name; }

base::Result<void> UnmovedFiles::load(const fs::path& data_dir) {
  std::lock_guard lock(mutex_);
  List& list = lists_[data_dir];
  if (list.loaded || data_dir.empty()) {
    list.loaded = true;
    return {};
  }
  const fs::path path = path_of(data_dir);
  // A damaged list stays damaged until someone mends or deletes it; reading a large one at every retry
  // would keep a processor busy meanwhile.
  std::optional<FileMark> stamp;
  if (FileInfo info{}; stat_path(path, info) == 0) stamp = FileMark::of(info);
  if (stamp && list.unreadable == stamp) return base::fail(*list.unreadable_error);
  auto files = read_list(path);
  if (!files && files.error().code() != std::errc::no_such_file_or_directory) {
    list.unreadable = stamp;
    list.unreadable_error = files.error();
    return base::fail(files.error());
  }
  list.unreadable.reset();
  list.unreadable_error.reset();
  if (files) {
    for (const NotedFile& file : *files) {
      add(list, file.path, file.folder, {.id = file.id, .size = file.size, .modified = file.modified});
    }
  }
  list.unsaved = false;  // entries as read need no write, unless some are dropped
  drop_gone(list);
  list.loaded = true;
  return {};
}

UnmovedFiles::Listed UnmovedFiles::look_up(const fs::path& data_dir, const fs::path& path, const FileMark& mark,
                                           bool take_turn) {
  std::lock_guard lock(mutex_);
  auto& entries = lists_[data_dir].entries;
  auto found = entries.find(key_of(path, mark.id));
  if (found == entries.end() || !found->second.mark.same_content(mark)) return Listed::No;
  auto now = std::chrono::steady_clock::now();
  if (!take_turn || now < found->second.next_try) return Listed::Owed;
  found->second.next_try = now + unmoved_move_retry;
  return Listed::Due;
}

bool UnmovedFiles::waits(const fs::path& data_dir, const FileIdentity& id, const Seen& seen, bool take_turn) {
  if (!id.known()) return false;
  std::lock_guard lock(mutex_);
  auto& entries = lists_[data_dir].entries;
  auto found = entries.find(FileKey{id, {}});
  if (found == entries.end()) return false;
  const FileMark& mark = found->second.mark;
  if (mark.size != seen.size || mark.modified.tv_sec != seen.modified.tv_sec ||
      mark.modified.tv_nsec != seen.modified.tv_nsec) {
    return false;
  }
  return !take_turn || std::chrono::steady_clock::now() < found->second.next_try;
}

void UnmovedFiles::remember(const fs::path& data_dir, const fs::path& path, const FileIdentity& folder,
                            const FileMark& mark) {
  std::lock_guard lock(mutex_);
  List& list = lists_[data_dir];
  add(list, path, folder, mark).next_try = std::chrono::steady_clock::now() + unmoved_move_retry;
  store(data_dir, list);
}

void UnmovedFiles::forget(const fs::path& data_dir, const fs::path& path, const FileMark& mark) {
  std::lock_guard lock(mutex_);
  List& list = lists_[data_dir];
  if (list.entries.erase(key_of(path, mark.id)) > 0) list.unsaved = true;
}

void UnmovedFiles::keep_only(const fs::path& data_dir, const FileIdentity& folder, const std::set<FileKey>& present) {
  if (!folder.known()) return;
  std::lock_guard lock(mutex_);
  List& list = lists_[data_dir];
  if (std::erase_if(list.entries, [&](const auto& entry) {
        return entry.second.folder == folder && !present.contains(entry.first);
      }) > 0) {
    list.unsaved = true;
  }
}

std::optional<base::Error> UnmovedFiles::save(const fs::path& data_dir) {
  std::lock_guard lock(mutex_);
  List& list = lists_[data_dir];
  if (list.unsaved) store(data_dir, list);
  return std::exchange(list.unreported_failure, std::nullopt);
}

UnmovedFiles::Entry& UnmovedFiles::add(List& list, const fs::path& path, const FileIdentity& folder,
                                       const FileMark& mark) {
  Entry& entry = list.entries[key_of(path, mark.id)];
  entry.path = path;
  if (folder.known() || !entry.folder.known()) entry.folder = folder;
  entry.mark = mark;
  list.unsaved = true;
  return entry;
}

// Drops the entries whose file has left its folder, watched or not, one listing per folder as the entries
// spell it. A folder that is gone while the one above it is there takes its entries with it; one that cannot
// be looked at (a drive or share away for now) keeps them, and so does a spelling that names another folder
// now than the one the file was printed from.
void UnmovedFiles::drop_gone(List& list) {
  std::map<fs::path, std::vector<FileKey>> folders;
  for (const auto& [key, entry] : list.entries) folders[path_key(entry.path.parent_path())].push_back(key);
  for (const auto& [folder_key, keys] : folders) {
    const fs::path folder = list.entries.at(keys.front()).path.parent_path();
    Listing listing;
    std::error_code failure = list_folder(folder, listing);
    if (failure) {
      std::error_code ignored;
      if (!fs::exists(long_form(folder), ignored) && !ignored &&
          fs::is_directory(long_form(folder.parent_path()), ignored)) {
        for (const FileKey& key : keys) list.entries.erase(key);
        list.unsaved = true;
      }
      continue;
    }
    if (!listing.complete) continue;
    auto present = files_in(listing);
    if (!present) continue;
    FileIdentity listed = listing.folder ? identity_of(*listing.folder) : FileIdentity{};
    for (const FileKey& key : keys) {
      Entry& entry = list.entries.at(key);
      if (entry.folder.known() && listed.known() && entry.folder != listed) continue;
      bool there = present->contains(key);
      // A listing that gives 64-bit file numbers does not show a file known by a 128-bit one.
      if (!there && entry.mark.id.file_high != 0) {
        FileInfo info{};
        there = stat_path(entry.path, info) == 0 && identity_of(info) == entry.mark.id;
      }
      if (!there) {
        list.entries.erase(key);
        list.unsaved = true;
      } else if (!entry.folder.known() && listed.known()) {
        entry.folder = listed;  // an entry written before entries knew their folder
        list.unsaved = true;
      }
    }
  }
}

void UnmovedFiles::store(const fs::path& data_dir, List& list) {
  if (data_dir.empty()) return;
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& [key, entry] : list.entries) {
    const FileMark& mark = entry.mark;
    entries.push_back(file_entry(
        {.path = entry.path, .id = mark.id, .folder = entry.folder, .size = mark.size, .modified = mark.modified}));
  }
  auto written = state::replace_file(path_of(data_dir), entries.dump());
  list.unsaved = !written;
  if (written) {
    list.failing = false;
  } else if (!list.failing) {
    list.failing = true;
    list.unreported_failure = std::move(written.error());
  }
}

}  // namespace capture::detail
