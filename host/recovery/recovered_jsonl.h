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
//
// A resumed recovery appends to the list it resumes, so that a kill keeps
// every line any run wrote (the journal), and writes beside it the list in
// the tree's order, the lines of the files it kept and of those it wrote,
// which takes the journal's place once the summary line is in it. Where
// that list cannot be written or put in place, the journal stays, with the
// summary after its lines.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

  // Writes into `list` after its first `listed` bytes, and counts the
  // files it holds in `summary`.
  RecoveredList(Descriptor list, RecoverySummary& summary, off_t listed = 0);

  // Resuming: the list in order is made in `outDir` (as kOrderedName where
  // the file system makes no unnamed files): 0, or the errno. Every line
  // from now on goes into it, kept ones too.
  [[nodiscard]] int BeginOrdered(int outDir);
  // Resuming: cuts the list resumed back to the `listed` bytes it was
  // made with (its whole lines of files): 0, or the errno.
  [[nodiscard]] int CutBack();
  // Resuming: a line the list resumed holds already, into the list in
  // order only.
  void AddListed(const nlohmann::ordered_json& line);
  // Why the list in order was given up, once it was: 0 while it is not.
  [[nodiscard]] int OrderedError() const { return orderedError_; }

  // Each of these returns 0, or the errno of a write of the list that
  // failed: once one has, nothing more is written.

  // A line with no file behind it: a file that failed, the summary.
  [[nodiscard]] int AddLine(const nlohmann::ordered_json& line);
  // The line of a file made whole as `name` in `folder`: once the line is on
  // disk the file adds one to `counted` and `bytes` to the bytes.
  [[nodiscard]] int AddFile(const nlohmann::ordered_json& line, SharedFolder folder,
                            std::string name, std::uint64_t RecoverySummary::*counted,
                            std::uint64_t bytes);
  // The line of a file a resume kept, as the list it resumes holds it
  // (already on disk there): it counts at once.
  void AddKept(std::string text, std::uint64_t RecoverySummary::*counted, std::uint64_t bytes);
  // The last line, written at once: what its counts count is what the
  // list holds, so the batch before it is to be flushed first. A list in
  // order then takes the journal's place.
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

  // Adds a line to the batch (and to the list in order); its number in the
  // batch.
  std::size_t Append(const nlohmann::ordered_json& line);
  void AppendOrdered(std::string_view text);
  int FlushWhenFull() { return text_.size() >= kBatchBytes ? Flush() : 0; }
  void FlushOrdered();
  // The list in order in the journal's place: 0, or the errno.
  int InstallOrdered();
  void GiveUpOrdered(int error);

  Descriptor fd_;
  RecoverySummary& summary_;
  std::string text_;               // the batch
  std::vector<std::size_t> ends_;  // where each line of the batch ends
  std::vector<Unlisted> unlisted_;
  off_t whole_ = 0;  // what is on disk, whole lines only
  bool broken_ = false;
  // The list in order, while a resume makes it.
  Descriptor ordered_;
  int outDir_ = -1;
  bool orderedNamed_ = false;  // made as kOrderedName, not unnamed
  std::string orderedText_;    // its batch
  int orderedError_ = 0;
};

// Where a resume makes its list in order when it cannot make it unnamed,
// and links it before it takes the list's place; one left by a kill is
// removed by the next resume.
inline constexpr const char* kOrderedName = "recovered.jsonl.new";

}  // namespace refsdig::host
