// Copies files out of the image into OUTDIR/<partition>/<path>, never over
// an existing file and never outside OUTDIR, with their modification and
// access times, and writes OUTDIR/recovered.jsonl: a first line that names
// the image and the files selected, one line per file with its original
// path, size, state, the SHA-256 of what was written and whether it is
// complete, short, partly unreadable, overwritten or failed, then a
// summary line. The list
// is written line by line, never cut inside a line: after a crash or a full
// disk, every line in it is whole and every file it calls complete is.
//
// The first error writing out (a full disk, a file-size limit, an I/O error)
// stops the recovery: the file being written is removed and listed as
// failed with the reason, and `fatal` says what failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/base/terminal_progress.h"
#include "host/image/image_source.h"
#include "host/items/partition_listing.h"
#include "host/output/listing_formats.h"

namespace refsdig::host {

struct RecoverySummary {
  std::uint64_t selected = 0;  // files the recovery set out to write, versions each one
  std::uint64_t files = 0;     // files attempted
  std::uint64_t complete = 0;
  std::uint64_t incomplete = 0;         // written as far as they go
  std::uint64_t overwritten = 0;        // deleted, and every block now a live file's
  std::uint64_t partlyOverwritten = 0;  // deleted, and some blocks now a live file's
  std::uint64_t partlyUnreadable = 0;   // some bytes could not be read: written as zeros
  std::uint64_t failed = 0;             // could not be created or written
  std::uint64_t bytes = 0;
  bool interrupted = false;  // stopped before every file was written
  bool resumed = false;      // it went on from an earlier recovery into OUTDIR
  std::uint64_t kept = 0;    // of the files, those an earlier run wrote and that were kept
  std::string error;         // set when recovery could not begin
  std::string fatal;         // set when an error writing out stopped it
  std::string warning;       // something the user is to hear of that lost nothing
};

inline constexpr const char* kRecoveredListName = "recovered.jsonl";

// Which versions of each file to write beside (or instead of) the chosen
// copy, each as `name;vK.ext` with its own line in the list; the
// partitions must have kept their versions.
struct VersionsToRecover {
  bool all = false;                   // every version but the chosen one, beside it
  std::optional<std::uint32_t> only;  // this version only, instead of the chosen copy
};

// With `from`, only that entry of the one partition given (an item index or
// FileTree::kOrphans) and what lies below it. `searchInterrupted`: the
// search was stopped, so what is recovered is what it had found; the
// summary line says so. `progress`, if any, shows the files and bytes
// copied of those selected.
//
// `resume`: OUTDIR holds a recovery of the same image and selection, stopped
// or failed, which this one goes on with. A file whose line is in its
// recovered.jsonl and whose bytes on disk have that line's size and SHA-256
// is kept and not read from the image again; any other is written (again),
// in place of what lies under its name. The list and the summary come out
// as a whole recovery's would, but for the summary's `resumed` and `kept`.
// A recovery of another image or selection is refused, and so is one whose
// list does not say which it is of.
RecoverySummary Recover(ImageSource& image, const std::vector<PartitionListing>& partitions,
                        const std::string& outDir, Only only,
                        std::optional<std::size_t> from = std::nullopt,
                        bool searchInterrupted = false, const VersionsToRecover& versions = {},
                        TerminalProgress* progress = nullptr, bool resume = false);

}  // namespace refsdig::host
