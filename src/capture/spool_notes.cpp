#include "capture/spool_notes.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/paths.h"
#include "capture/capture.h"
#include "capture/folder_files.h"
#include "core/state.h"

namespace capture::detail {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view notes_file = "spool-printing.json";
// A note keeps its job's barcodes up to this much JSON: the notes are written again for every file printed.
constexpr std::size_t noted_barcodes_limit = std::size_t{256} << 10;
// Far more than the few routes that print ever note at once; a larger file is no note of ours.
constexpr std::size_t notes_file_limit = std::size_t{16} << 20;

nlohmann::json barcodes_entry(const std::vector<model::DecodedBarcode>& barcodes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& barcode : barcodes) list.push_back({{"format", barcode.format}, {"value", barcode.value}});
  return list;
}

// A file's entry with what the note keeps of its job.
nlohmann::json note_entry(const NotedFile& file) {
  nlohmann::json entry = file_entry(file);
  if (file.job) {
    nlohmann::json job = {{"id", file.job->id}, {"label", file.job->label}, {"recorded", file.job->recorded}};
    if (file.job->barcodes) job["barcodes"] = barcodes_entry(*file.job->barcodes);
    entry["job"] = std::move(job);
  }
  return entry;
}

NotedFile note_from_entry(const nlohmann::json& item) {
  NotedFile file = file_from_entry(item);
  if (auto job = item.find("job"); job != item.end()) {
    NotedJob noted{.id = job->at("id").get<std::string>(),
                   .label = job->at("label").get<std::string>(),
                   .barcodes = std::nullopt,
                   .recorded = job->at("recorded").get<bool>()};
    if (auto barcodes = job->find("barcodes"); barcodes != job->end()) {
      noted.barcodes.emplace();
      for (const auto& barcode : *barcodes) {
        noted.barcodes->push_back({barcode.at("format").get<std::string>(), barcode.at("value").get<std::string>()});
      }
    }
    file.job = std::move(noted);
  }
  return file;
}

// A file that cannot be read keeps nothing: at worst, a file that was printing is printed once more.
std::vector<NotedFile> read_notes(const fs::path& path) {
  std::vector<NotedFile> notes;
  auto text = base::read_regular_file(path, notes_file_limit);
  if (!text) return notes;
  try {
    for (const auto& item : nlohmann::json::parse(*text)) {
      notes.push_back(note_from_entry(item));
    }
  } catch (const nlohmann::json::exception&) {
    notes.clear();
  }
  return notes;
}

bool same_file(const NotedFile& a, const NotedFile& b) { return key_of(a.path, a.id) == key_of(b.path, b.id); }

// A note from a program that named the folder otherwise (another drive letter, a share, a short name) is
// still of this folder. A note written before notes knew their folder is matched by its own folder's
// identity now, or, where that cannot be looked at, by its path.
bool in_folder(const NotedFile& noted, const fs::path& folder, const FileIdentity& folder_id) {
  if (folder_id.known() && noted.folder.known()) return noted.folder == folder_id;
  if (folder_id.known()) {
    FileIdentity noted_folder = folder_identity(noted.path.parent_path());
    if (noted_folder.known()) return noted_folder == folder_id;
  }
  return same_path(noted.path.parent_path(), folder);
}

// The file's identity in the fields that entries have always had ("device", "file"), so that entries
// written before and after read alike; its 128-bit half and its folder only where they are known.
void put_identity(nlohmann::json& entry, const FileIdentity& id) {
  entry["device"] = id.volume;
  entry["file"] = id.file;
  if (id.file_high != 0) entry["file_high"] = id.file_high;
}

FileIdentity identity_from(const nlohmann::json& entry) {
  return {.volume = entry.at("device").get<std::uint64_t>(),
          .file = entry.at("file").get<std::uint64_t>(),
          .file_high = entry.contains("file_high") ? entry.at("file_high").get<std::uint64_t>() : 0};
}

}  // namespace

nlohmann::json file_entry(const NotedFile& file) {
  nlohmann::json entry = nlohmann::json::object();
  entry["path"] = base::path_to_utf8(file.path);
  put_identity(entry, file.id);
  if (file.folder.known()) {
    nlohmann::json folder = nlohmann::json::object();
    put_identity(folder, file.folder);
    entry["folder"] = std::move(folder);
  }
  entry["size"] = file.size;
  entry["modified"] = {static_cast<std::int64_t>(file.modified.tv_sec), file.modified.tv_nsec};
  return entry;
}

NotedFile file_from_entry(const nlohmann::json& item) {
  NotedFile file;
  file.path = base::path_from_utf8(item.at("path").get<std::string>());
  file.id = identity_from(item);
  if (item.contains("folder")) file.folder = identity_from(item.at("folder"));
  file.size = item.at("size").get<std::int64_t>();
  file.modified.tv_sec = static_cast<time_t>(item.at("modified").at(0).get<std::int64_t>());
  file.modified.tv_nsec = item.at("modified").at(1).get<long>();
  return file;
}

PrintingNotes& PrintingNotes::instance() {
  static PrintingNotes notes;
  return notes;
}

// The file is read afresh each time, not kept in memory: it is small, and what a start finds there is what
// the last program left.
void PrintingNotes::note(const fs::path& data_dir, const NotedFile& file) {
  if (data_dir.empty()) return;
  std::lock_guard lock(mutex_);
  auto notes = read_notes(data_dir / notes_file);
  std::erase_if(notes, [&](const NotedFile& noted) { return same_file(noted, file); });
  notes.push_back(file);
  if (auto& job = notes.back().job;
      job && job->barcodes && barcodes_entry(*job->barcodes).dump().size() > noted_barcodes_limit) {
    job->barcodes.reset();
  }
  store(data_dir, notes);
}

void PrintingNotes::mark_recorded(const fs::path& data_dir, const NotedFile& file) {
  if (data_dir.empty()) return;
  std::lock_guard lock(mutex_);
  auto notes = read_notes(data_dir / notes_file);
  bool marked = false;
  for (auto& noted : notes) {
    if (!same_file(noted, file)) continue;
    if (!noted.job) noted.job = NotedJob{};
    noted.job->recorded = true;
    marked = true;
  }
  if (marked) store(data_dir, notes);
}

void PrintingNotes::drop(const fs::path& data_dir, const NotedFile& file) {
  if (data_dir.empty()) return;
  std::lock_guard lock(mutex_);
  auto notes = read_notes(data_dir / notes_file);
  if (std::erase_if(notes, [&](const NotedFile& noted) { return same_file(noted, file); }) > 0) {
    store(data_dir, notes);
  }
}

std::vector<NotedFile> PrintingNotes::noted_in(const fs::path& data_dir, const fs::path& folder) {
  if (data_dir.empty()) return {};
  FileIdentity folder_id = folder_identity(folder);
  std::lock_guard lock(mutex_);
  auto notes = read_notes(data_dir / notes_file);
  std::erase_if(notes, [&](const NotedFile& noted) { return !in_folder(noted, folder, folder_id); });
  return notes;
}

// The file holds the notes of every route of the folder. With none left it goes: a note that outlives
// its file for a while names a file that has left the spool folder, and is dropped at the next start.
// A note that cannot be written does not hold the label back: the printer is never blocked for it, and at
// worst the file is printed once more after a kill, as without notes.
void PrintingNotes::store(const fs::path& data_dir, const std::vector<NotedFile>& notes) {
  if (notes.empty()) {
    std::error_code ignored;
    fs::remove(data_dir / notes_file, ignored);
    return;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& noted : notes) {
    list.push_back(note_entry(noted));
  }
  (void)state::replace_file(data_dir / notes_file, list.dump());
}

PrintingNote::PrintingNote(fs::path data_dir, const NotedFile& file, bool printing)
    : data_dir_(std::move(data_dir)), file_(file), noted_(printing) {
  if (!printing) return;
  try {
    PrintingNotes::instance().note(data_dir_, file);
  } catch (...) {  // printed all the same, as when the note cannot be written
  }
}

void PrintingNote::recorded() {
  if (!noted_) return;
  try {
    PrintingNotes::instance().mark_recorded(data_dir_, file_);
  } catch (...) {  // at worst a kill before the move records the job once more, flagged as a duplicate
  }
}

PrintingNote::~PrintingNote() {
  if (!noted_) return;
  try {
    PrintingNotes::instance().drop(data_dir_, file_);
  } catch (...) {  // the note is dropped at the next start, once its file has left the folder
  }
}

}  // namespace capture::detail
