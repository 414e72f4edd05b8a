// The sub-commands. Each has its options, a setup that binds them to the
// command line, and a run that takes them once parsed and returns the exit
// status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "host/base/terminal_progress.h"
#include "host/image/image_source.h"
#include "host/image/volume_choice.h"
#include "host/output/listing_formats.h"
#include "host/session/complete_listing.h"
#include "host/session/quick_listing.h"

namespace refsdig::host {

using Runner = std::function<int()>;

// IMAGE [-b BYTES] [-o SECTORS | --partition-table-entry N | --complete |
// --scan FILE] [--partition N] [-q | --progress auto|none|json] [--mapfile FILE]
// [--write-mapfile FILE] (the last two for the run: see OpenOrComplain and
// FinishReading).
struct ImageOptions {
  std::string image;
  std::uint32_t sectorSize = 0;         // 0: the container's, else 512
  std::optional<std::uint64_t> offset;  // in sectors of sectorSize
  std::optional<int> tableEntry;        // an entry of the image's partition table
  bool complete = false;
  // A scan saved by `scan --save`: the complete search's results, taken
  // instead of searching again.
  std::string scan;
  std::optional<int> partition;
  bool quiet = false;
  ProgressForm progress = ProgressForm::kTerminal;
  // Set by the commands that show versions: the complete search keeps every
  // version of every item, and without --complete it searches the volume at
  // the offset.
  bool versions = false;
  // Set by a command that leaves its outcome to the process's exit: the
  // library's nodes its items were copied from stay with the outcome rather
  // than being destroyed once the search is over.
  bool keepCopiedFrom = false;
  // Set by `ls`: a 3.x volume's live tree is listed (names, times,
  // attributes, sizes), where the commands that read file data refuse it.
  bool listLaterVersions = false;
  // What the long steps show: -q silences them.
  [[nodiscard]] ProgressForm Progress() const { return quiet ? ProgressForm::kNone : progress; }
};

struct AddImageOptions {
  bool offset = true;
  bool complete = true;
  bool partition = true;
};
void AddImageOptionsTo(CLI::App& command, ImageOptions& options, AddImageOptions which = {});
// -q and --progress auto|none|json, which exclude each other.
void AddProgressOptionsTo(CLI::App& command, bool& quiet, ProgressForm& form);

// Opens the image, or says why not on stderr; behind the --mapfile given,
// and with every read of it kept for the map of what the run read.
std::unique_ptr<ImageSource> OpenOrComplain(const std::string& path);
// After the command: writes the map of what the run read where --write-mapfile
// asked, and beside a recovery (MapfileBeside) when some of the image could
// not be read; an exit status of 0 becomes 3 when some could not (something
// the run wanted is missing), and 1 when a map cannot be written.
int FinishReading(int status, const std::string& invocation);
// A recovery into `outdir` leaves there OUTDIR/unreadable.mapfile when some
// of the image could not be read.
void MapfileBeside(const std::string& outdir);
VolumeRequest RequestOf(const ImageOptions& options);
// The volume to read without --complete, and the number the user sees
// for it (its partition table entry, else 1): the one at -o, the table
// entry asked for (by --partition-table-entry, or by --partition where the
// image has a table), byte 0, or the only ReFS partition of the image's
// table; none (said on stderr) when there is no such place, or when
// --partition names another.
struct ChosenVolume {
  std::uint64_t byte = 0;
  int number = 1;
};
std::optional<ChosenVolume> ChooseAsAsked(const ImageOptions& options, ImageSource& image);
// Runs the search the options ask for; on failure says why on stderr and
// returns none. `journal` is for the complete search of the whole image.
std::optional<SearchOutcome> SearchAsAsked(const ImageOptions& options, ImageSource& image,
                                           TerminalProgress& progress, bool withTrees,
                                           ScanJournal* journal = nullptr);
void ReportNotes(const SearchOutcome& outcome);

Runner SetUpInfo(CLI::App& app);
Runner SetUpScan(CLI::App& app);
// `invocation` is the command line, for the DFXML's provenance.
Runner SetUpList(CLI::App& app, const std::string& invocation);
Runner SetUpCat(CLI::App& app);
Runner SetUpStat(CLI::App& app);
Runner SetUpRecover(CLI::App& app);
Runner SetUpDemo(CLI::App& app);
Runner SetUpVersions(CLI::App& app);
Runner SetUpMount(CLI::App& app);

}  // namespace refsdig::host
