// The files of a recovery between being handed over and being listed, and
// the lines of files that failed before they could be, in the order
// recovered.jsonl takes them: a line goes in once its file and every file
// before it are done, so the writers' files come back in the tree's order
// whichever writer made them. How much may wait is bounded, in files and
// in bytes held for the writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/recovery/file_writers.h"
#include "host/recovery/recovery.h"

namespace refsdig::host {

// What a file's line needs once the file is done, or a line with no file.
struct Waiting {
  nlohmann::ordered_json line;
  std::string relative;  // its folder below OUTDIR
  std::string failure;   // without a file: why
  const char* status = "complete";
  std::uint64_t RecoverySummary::*counted = nullptr;  // what it counts as, once listed
  std::uint64_t written = 0;
  std::string sha256;
  // The file's ranges written as zeros as they could not be read, as the
  // line gives them: [[offset, length], ...]; null when there are none.
  nlohmann::ordered_json unreadable;
  std::uint64_t unreadableLeftOut = 0;  // ranges not in `unreadable`
  // A file a resume kept: its line as the earlier list holds it.
  std::string keptLine;
};

class FilesInFlight {
 public:
  explicit FilesInFlight(unsigned writers) : writers_(writers) {}

  // The sequence the next one handed over gets, which its job carries.
  [[nodiscard]] std::uint64_t NextSequence() const { return handed_ + 1; }
  [[nodiscard]] std::uint64_t LastHanded() const { return handed_; }
  // The last one taken back: it and every one before it are done with.
  [[nodiscard]] std::uint64_t LastRetired() const { return retired_; }

  // A line with no file behind it.
  void Hand(Waiting waiting);
  // A file for the writers to make; `writer` chooses which.
  void HandToWriters(Waiting waiting, std::unique_ptr<WriteJob> job, unsigned writer);
  // A file the caller made itself.
  void HandMade(Waiting waiting, std::unique_ptr<WriteJob> job);
  // The writer whose turn it is to take a folder's files next.
  unsigned NextTurn() { return nextWriter_++; }

  [[nodiscard]] bool Empty() const { return waiting_.empty(); }
  // Whether the oldest can be taken back without waiting.
  [[nodiscard]] bool OldestDone() const;
  // Whether more waits than may, and whether more than half of that does:
  // once full, half is let go before more is handed over, so that the
  // writers run ahead of the next wait instead of being waited for file by
  // file.
  [[nodiscard]] bool Full() const;
  [[nodiscard]] bool OverHalfFull() const;

  struct Retired {
    Waiting waiting;
    std::unique_ptr<WriteJob> job;  // none for a line with no file
  };
  // The oldest, once it is done.
  Retired TakeOldest();

  // Files handed over after `sequence` are not made.
  void AbandonAfter(std::uint64_t sequence) { writers_.AbandonAfter(sequence); }
  [[nodiscard]] bool Abandoned() const { return writers_.Abandoned(); }

 private:
  struct Entry {
    Waiting waiting;
    std::uint64_t sequence = 0;
    bool withJob = false;   // its job is the writers' oldest
    std::size_t bytes = 0;  // held for the writers
  };
  void Push(Waiting waiting, bool withJob, std::size_t bytes);

  FileWriters writers_;
  std::deque<Entry> waiting_;
  std::size_t bytes_ = 0;
  std::uint64_t handed_ = 0;
  std::uint64_t retired_ = 0;
  unsigned nextWriter_ = 0;
};

}  // namespace refsdig::host
