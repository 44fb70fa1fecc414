// The RAW jobs in flight, each noted with its bytes in the data folder while it is received and forwarded.
// A program that ends abruptly (a kill, a crash, a session whose display went away) leaves the notes of
// the jobs it had not recorded, and the next start records them: a label that reached the program never
// vanishes without a record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "core/state.h"

namespace capture::detail {

// The folder of the notes, inside the data folder.
inline constexpr std::string_view raw_notes_folder = "raw-jobs";

// The note of one RAW job. It is made with the job's first bytes; one that is never marked recorded stays
// in the folder for the next start. Nothing is noted when `data_dir` is empty.
class RawJobNote {
 public:
  // At most `limit` of the job's bytes are kept: the capture copy's cap.
  RawJobNote(std::filesystem::path data_dir, std::string label, std::uint64_t limit);
  RawJobNote(const RawJobNote&) = delete;
  RawJobNote& operator=(const RawJobNote&) = delete;
  ~RawJobNote();

  // The bytes just read, before they are forwarded.
  void append(std::string_view bytes);
  // The job is about to go to the printer: from here on a start records it as perhaps printed. The note
  // is on disk before this returns, so that even a power cut cannot make a printed label read as unprinted.
  void handed_on();
  // The job is recorded: its note goes.
  void recorded();

 private:
  void append_bytes(std::string_view bytes);
  void mark_handed_on();
  bool open(bool create);
  void close();
  void give_up();

  std::filesystem::path folder_;  // empty: nothing is noted
  std::string label_;
  std::uint64_t limit_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t header_bytes_ = 0;
  std::uint64_t kept_ = 0;  // job bytes in the note
  bool handed_on_ = false;
  bool failed_ = false;  // nothing more is noted: a write failed (the note keeps no bytes), or it is recorded
};

// Records every RAW job whose note was left in `shared.data_dir` by a program that ended, or by a job of
// this one that ended without being recorded, then removes the notes, printing none: a job handed on to
// the printer as perhaps printed, the others as not printed, each with the barcodes of its kept bytes
// queued; a note that cannot be read as a failure. The notes of jobs still in flight are left to them. A
// note of `limit` bytes says that only those were kept.
void record_raw_jobs_left(const state::SharedState& shared, base::AppHandle& app, std::uint64_t limit);

}  // namespace capture::detail
