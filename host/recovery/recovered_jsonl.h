// OUTDIR/recovered.jsonl: a line for each file a recovery tried, in the
// order it tried them, then the summary line. Its rule: a file exists only
// if its line is on disk. A made file's line is added once the file is
// whole; the file counts once that line is on disk, and goes (counted as
// failed) if the line does not get there, as nobody could trust or find it.
// Lines are written whole, a batch of them at a time (one write for many
// files instead of one each); a batch the disk took only part of is cut
// back to its last whole line (and when it cannot be, nothing more is
// written), so every line a reader finds is whole and every file it calls
// complete is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/recovery/descriptor.h"
#include "host/recovery/file_writers.h"
#include "host/recovery/recovery.h"

namespace refsdig::host {

class RecoveredList {
 public:
  // A batch is written once it holds this much, and whenever the caller
  // must know its lines are on disk.
  static constexpr std::size_t kBatchBytes = 64 << 10;

  // Writes into `list`, and counts the files it holds in `summary`.
  RecoveredList(Descriptor list, RecoverySummary& summary)
      : fd_(std::move(list)), summary_(summary) {}

  // Each of these returns 0, or the errno of a write of the list that
  // failed: once one has, nothing more is written.

  // A line with no file behind it: a file that failed, the summary.
  [[nodiscard]] int AddLine(const nlohmann::ordered_json& line);
  // The line of a file made whole as `name` in `folder`: once the line is on
  // disk the file adds one to `counted` and `bytes` to the bytes.
  [[nodiscard]] int AddFile(const nlohmann::ordered_json& line, SharedFolder folder,
                            std::string name, std::uint64_t RecoverySummary::*counted,
                            std::uint64_t bytes);
  // The last line, written at once: what its counts count is what the
  // list holds, so the batch before it is to be flushed first.
  [[nodiscard]] int AddSummary(bool searchInterrupted);
  // Writes the batch; its files whose lines are now on disk count, the
  // others are removed.
  [[nodiscard]] int Flush();
  // Whether files wait for their lines to be written.
  [[nodiscard]] bool HoldsFiles() const { return !unlisted_.empty(); }

 private:
  // A file whose line waits in the batch.
  struct Unlisted {
    std::size_t line;  // in the batch
    SharedFolder folder;
    std::string name;
    std::uint64_t RecoverySummary::*counted;
    std::uint64_t bytes;
  };

  // Adds a line to the batch; its number in the batch.
  std::size_t Append(const nlohmann::ordered_json& line);
  int FlushWhenFull() { return text_.size() >= kBatchBytes ? Flush() : 0; }

  Descriptor fd_;
  RecoverySummary& summary_;
  std::string text_;               // the batch
  std::vector<std::size_t> ends_;  // where each line of the batch ends
  std::vector<Unlisted> unlisted_;
  off_t whole_ = 0;  // what is on disk, whole lines only
  bool broken_ = false;
};

}  // namespace refsdig::host
