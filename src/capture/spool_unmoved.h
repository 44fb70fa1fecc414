// Files forwarded and recorded whose move into "processed" failed (a virus scanner may hold a file against
// deletion, or the station may create files in the folder but not delete them): the file is never forwarded
// again, also after a restart, so the list lives in the data folder, replaced whole as config.json is. Each
// file is known by what it is (its volume and file number, as the notes of files being printed know it),
// so any spelling of its folder finds it and two files never share an entry; its mark tells whether it is
// still the version that was printed.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/error.h"
#include "capture/folder_files.h"

namespace capture::detail {

class UnmovedFiles {
 public:
  enum class Listed { No, Owed, Due };  // Due: the move is owed and it is this file's turn to try it again

  static UnmovedFiles& instance();

  // Reads the list on first use. Until it is read, no file may be taken up: any could be on it. A list that
  // cannot be read is read again only once it has changed.
  base::Result<void> load(const std::filesystem::path& data_dir);

  // With `take_turn`, a file whose move is due has its turn used up: its next try waits a while, so that
  // many files that cannot be moved do not slow down every pass.
  Listed look_up(const std::filesystem::path& data_dir, const std::filesystem::path& path, const FileMark& mark,
                 bool take_turn);

  // Whether a file that the listing saw as `id` with this size and time is listed with them, and not due to
  // be moved (with `take_turn` as for look_up); a file that another file replaced with all three is told at
  // its turn.
  bool waits(const std::filesystem::path& data_dir, const FileIdentity& id, const Seen& seen, bool take_turn);

  // Saved at once: a forwarded file that a kill leaves off the list would be printed again.
  void remember(const std::filesystem::path& data_dir, const std::filesystem::path& path, const FileIdentity& folder,
                const FileMark& mark);
  void forget(const std::filesystem::path& data_dir, const std::filesystem::path& path, const FileMark& mark);

  // Forgets the files of the folder that is `folder` that have left it.
  void keep_only(const std::filesystem::path& data_dir, const FileIdentity& folder, const std::set<FileKey>& present);

  // Writes the list when it changed since its last write. A write that fails is tried again on the next
  // call; the error of the first failure after a success comes back once, to be recorded.
  std::optional<base::Error> save(const std::filesystem::path& data_dir);

  static std::filesystem::path path_of(const std::filesystem::path& data_dir);

 private:
  struct Entry {
    std::filesystem::path path;  // as it was spelled when it was added, for people to read
    FileIdentity folder;         // unknown where its folder could not be looked at
    FileMark mark;
    std::chrono::steady_clock::time_point next_try{};
  };
  struct List {
    bool loaded = false;
    std::map<FileKey, Entry> entries;
    bool unsaved = false;
    bool failing = false;
    std::optional<base::Error> unreported_failure;
    // The list file as it was when it could not be read, and why: read again only once it changes.
    std::optional<FileMark> unreadable;
    std::optional<base::Error> unreadable_error;
  };

  static Entry& add(List& list, const std::filesystem::path& path, const FileIdentity& folder, const FileMark& mark);
  static void drop_gone(List& list);
  static void store(const std::filesystem::path& data_dir, List& list);

  std::mutex mutex_;
  std::map<std::filesystem::path, List> lists_;
};

}  // namespace capture::detail
