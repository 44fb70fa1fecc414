// The spool files being printed, noted in the data folder before each goes to the printer. A program that
// is killed while a file prints leaves its printing process running: the file still lies in the folder, and
// the next start must not print it again.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "capture/file_identity.h"
#include "core/model.h"

namespace capture::detail {

// What a note keeps of the job whose file is printing, so that a start can record that version even when
// its file has gone or been written again since. Notes of earlier programs have none.
struct NotedJob {
  std::string id;  // the job's id, as its queued scans name it
  std::string label;
  // None when there were too many to keep in a note.
  std::optional<std::vector<model::DecodedBarcode>> barcodes;
  bool recorded = false;  // the job is recorded; only the file's move into "processed" may be owed
};

// One version of a spool file, as far as its content goes. The file is known by its identity; its path is
// for people to read, and decides only where the file system numbers no file.
struct NotedFile {
  std::filesystem::path path;
  FileIdentity id;
  FileIdentity folder;  // unknown in entries written before folders were known by theirs
  std::int64_t size = 0;
  timespec modified{};
  std::optional<NotedJob> job{};  // in the notes only; the list of unmoved files keeps none
};

// One file's entry in the data folder's lists of spool files (these notes, and the printed files not yet
// moved), and back; reading throws nlohmann::json::exception for an entry that is not one. Fields that a
// later version adds are optional to the reader, so each version reads the entries of the one before.
nlohmann::json file_entry(const NotedFile& file);
NotedFile file_from_entry(const nlohmann::json& item);

// The notes of a data folder, kept in one small file there. Safe to use from any thread.
class PrintingNotes {
 public:
  static PrintingNotes& instance();

  // Adds the note and writes it to disk before returning.
  void note(const std::filesystem::path& data_dir, const NotedFile& file);
  // Says in the note of `file` that its job is recorded, and writes it to disk before returning.
  void mark_recorded(const std::filesystem::path& data_dir, const NotedFile& file);
  // Takes the note of `file` away again.
  void drop(const std::filesystem::path& data_dir, const NotedFile& file);
  // The notes of files in `folder`, however either names it: at a route's start, those a program left that
  // ended while printing.
  std::vector<NotedFile> noted_in(const std::filesystem::path& data_dir, const std::filesystem::path& folder);

 private:
  static void store(const std::filesystem::path& data_dir, const std::vector<NotedFile>& notes);

  std::mutex mutex_;  // one change of a notes file at a time
};

// The note of one file while the value lives; nothing when `printing` is false (a route that only records).
class PrintingNote {
 public:
  PrintingNote(std::filesystem::path data_dir, const NotedFile& file, bool printing);
  PrintingNote(const PrintingNote&) = delete;
  PrintingNote& operator=(const PrintingNote&) = delete;
  ~PrintingNote();

  // The job is recorded: from now on a start after a kill only moves the file.
  void recorded();

 private:
  std::filesystem::path data_dir_;
  NotedFile file_;
  bool noted_ = false;
};

}  // namespace capture::detail
