// What the commands that read an image share: its options, opening it and
// running the search asked for.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "host/base/stop_request.h"
#include "host/cli/command_line.h"
#include "host/cli/exit_code.h"
#include "host/image/mapfile.h"
#include "host/image/mapfile_image.h"
#include "host/image/read_map.h"
#include "host/session/saved_scan.h"

#ifndef REFSDIG_VERSION
// Binds the options that image commands share, opens the image in the layers those options ask
// for, chooses a volume and runs the search. State that belongs to the run rather than to a
// command sits in one Reading: the parser's callbacks and MapfileBeside put paths in it,
// OpenOrComplain records the start and size, and FinishReading uses it all to write the mapfiles
// and settle the exit status. So the order is parse, open, search or recover, and finish.
// SearchAsAsked picks between a saved scan, the complete search and one volume, and leaves an
// outcome of the same form in each case.
#define REFSDIG_VERSION "0"
#endif

namespace refsdig::host {
namespace {
constexpr unsigned long kLargestSectorSize = 16384;

// How this run reads its image, from the options of the one command run:
// the mapfile it reads the image behind, and the maps it writes after.
struct Reading {
  std::string mapfileIn;
  std::string mapfileOut;
  std::string besideRecovery;
  // The size of the source as first opened; FinishReading builds the map's text with it.
  std::uint64_t imageSize = 0;
  std::time_t started = 0;
  // False until an image was opened, which tells FinishReading that there is nothing to map.
  bool opened = false;
};
// The one Reading of the process, made at the first call, so it does not depend on the order in
// which other statics are set up.
Reading& ThisRun() {
  static Reading reading;
  return reading;
}

constexpr const char* kRecoveryMapfile = "unreadable.mapfile";
}  // namespace

// quiet and form are kept by reference until parsing, so the caller's options must outlive this
// call.
void AddProgressOptionsTo(CLI::App& command, bool& quiet, ProgressForm& form) {
  CLI::Option* quietOption = command.add_flag("-q,--quiet", quiet, "no progress line");
  // Taken as a word and mapped here: a transformer of the enum would print
  // its raw values in the help and the refusals.
  command
      .add_option_function<std::string>(
          "--progress",
          [&form](const std::string& word) {
            // IsMember below lets only three words through, so the last arm stands for auto.
            form = word == "none"   ? ProgressForm::kNone
                   : word == "json" ? ProgressForm::kJson
                                    : ProgressForm::kTerminal;
          },
          "what the long steps show on stderr: auto (a line, on a terminal only), none, or json "
          "(JSON lines, terminal or not)")
      ->check(CLI::IsMember({"auto", "none", "json"}))
      ->type_name("auto|none|json")
      ->excludes(quietOption);
}

// The options are bound by reference and must live until parsing is done. Offset, table entry,
// complete and scan are different ways to say what is read, so those that contradict each other
// are made exclusive here, and the searches need not test for such pairs.
void AddImageOptionsTo(CLI::App& command, ImageOptions& options, AddImageOptions which) {
  command
      .add_option("IMAGE", options.image,
                  "disk or volume image: raw, block device, split (.001), E01, VHD, VHDX")
      ->required();
  // A CLI11 validator returns the text of its refusal, or an empty text to accept the value.
  CLI::Option* sectorSize =
      command
          .add_option(
              "-b,--sector-size", options.sectorSize,
              "bytes per sector of a raw image (default: the container's, else 512; a ReFS boot "
              "sector names its own)")
          ->check(CLI::Validator(
              [](const std::string& text) -> std::string {
                // Metadata blocks are 16 KiB: larger sectors hold no whole one.
                unsigned long size = 0;
                // The number has to use up the whole text: 4096x stops at the x and is refused.
                // 1000 parses but leaves 488 when divided by 512, so it is refused too, while 4096
                // passes.
                const auto [end, error] =
                    std::from_chars(text.data(), text.data() + text.size(), size);
                if (error != std::errc() || end != text.data() + text.size() ||
                    size < kDefaultSectorSize || size > kLargestSectorSize ||
                    size % kDefaultSectorSize != 0)
                  return "a multiple of 512 from 512 to 16384";
                return {};
              },
              "BYTES"));
  // These stay null when the command does not take the option, so each use below has to be
  // guarded.
  CLI::Option* offset = nullptr;
  CLI::Option* entry = nullptr;
  CLI::Option* complete = nullptr;
  if (which.offset) {
    offset = command
                 .add_option("-o,--offset", options.offset,
                             "where the volume begins, in sectors (default: 0, or the only ReFS "
                             "partition of the "
                             "image's partition table)")
                 ->check(CLI::Validator(
                     [](const std::string& text) -> std::string {
                       // An unsigned parse would take "-5" for a huge number.
                       return text.find('-') == std::string::npos ? std::string()
                                                                  : "a sector number, not negative";
                     },
                     "SECTORS"));
    entry = command
                .add_option("--partition-table-entry", options.tableEntry,
                            "the volume of entry N of the image's MBR or GPT (as info lists them)")
                ->check(CLI::PositiveNumber);
    // Both place the volume, one by sector and one by table entry, so only one may be given.
    entry->excludes(offset);
  }
  if (which.complete)
    complete = command.add_flag(
        "--complete", options.complete,
        "use the complete search over the whole image instead of the quick search");
  CLI::Option* scan = nullptr;
  if (which.complete) {
    scan = command.add_option("--scan", options.scan,
                              "take the complete search's results from FILE, saved by scan "
                              "--save from this image, instead of searching (implies --complete)");
    scan->type_name("FILE");
    // The saved search read the image in its own sectors.
    scan->excludes(sectorSize);
  }
  // entry is made together with offset, and scan together with complete, so testing two pointers
  // covers all four.
  if (offset && complete) {
    offset->excludes(complete);
    entry->excludes(complete);
    offset->excludes(scan);
    entry->excludes(scan);
  }
  if (which.partition)
    command
        .add_option("--partition", options.partition,
                    "only partition N: its entry in the image's partition table, else as scan "
                    "numbers them")
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
              // Signed on purpose: -3 parses as a number and is then refused for being below 1, as
              // 0 is.
              int number = 0;
              const auto [end, error] =
                  std::from_chars(text.data(), text.data() + text.size(), number);
              if (error != std::errc() || end != text.data() + text.size() || number < 1)
                return "partitions are numbered from 1: by their partition table entry, else "
                       "as scan lists them";
              return {};
            },
            "N"));
  AddProgressOptionsTo(command, options.quiet, options.progress);
  // Options of how the run reads its image, kept for the run rather than
  // for one command: every command opens its image through OpenOrComplain.
  command
      .add_option_function<std::string>(
          "--mapfile", [](const std::string& path) { ThisRun().mapfileIn = path; },
          "a ddrescue mapfile of the image: what it does not mark finished ('+') is read as "
          "unreadable")
      ->type_name("FILE");
  // The path is only noted here; FinishReading writes the file once the command is over.
  command
      .add_option_function<std::string>(
          "--write-mapfile", [](const std::string& path) { ThisRun().mapfileOut = path; },
          "write what this run read of the image, and what it could not, as a ddrescue mapfile")
      ->type_name("FILE");
}

// Builds the source from the inside out: the image, then the mapfile's view of it if one was
// given, then the layer that records reads. The recording layer is outermost, so ranges the
// mapfile holds back are asked for through it as well. Null means the reason is already on stderr.
std::unique_ptr<ImageSource> OpenOrComplain(const std::string& path) {
  OpenedImage opened = OpenImage(path);
  if (!opened.source) fmt::print(stderr, "refsdig: {}\n", opened.error);
  // Warnings are printed even when opening failed, which is why the source is tested for the
  // return only afterwards.
  for (const std::string& warning : opened.warnings)
    fmt::print(stderr, "refsdig: warning: {}\n", warning);
  if (!opened.source) return nullptr;
  Reading& run = ThisRun();
  std::unique_ptr<ImageSource> source = std::move(opened.source);
  if (!run.mapfileIn.empty()) {
    MapfileOpening behind = WithMapfile(std::move(source), run.mapfileIn);
    if (!behind.source) {
      fmt::print(stderr, "refsdig: {}\n", behind.error);
      return nullptr;
    }
    source = std::move(behind.source);
  }
  // Only the first image opened sets the start time and size; a later opening in the same run
  // leaves them as they are.
  if (!run.opened) {
    run.opened = true;
    run.started = std::time(nullptr);
    run.imageSize = source->Size();
  }
  return WithReadMapping(std::move(source));
}

// Only notes the path. FinishReading writes there later, and only if some range could not be read.
void MapfileBeside(const std::string& outdir) {
  ThisRun().besideRecovery = (std::filesystem::path(outdir) / kRecoveryMapfile).string();
}

namespace {

bool WriteMapfile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream buffers, so a full disk may show only now; without the flush the test below could
  // pass too early.
  out.flush();
  if (out) return true;
  fmt::print(stderr, "refsdig: the mapfile {} could not be written\n", path);
  return false;
}

}  // namespace

// Has to run after the command, when the read log holds all it read. The same text goes to each
// file asked for, and the status is raised only where the command had not already ended with
// something worse.
int FinishReading(int status, const std::string& invocation) {
  const Reading& run = ThisRun();
  // Without an opened image the command's own status stands unchanged.
  if (!run.opened) return status;
  const ImageReadLog& log = ProcessReadLog();
  const std::vector<StateRange> ranges = log.Ranges();
  const bool failed = std::any_of(ranges.begin(), ranges.end(), [](const StateRange& range) {
    return range.state == ByteState::kUnreadable || range.state == ByteState::kFailed;
  });
  bool written = true;
  // A map the user asked for is written in any case, the one beside a recovery only after failed
  // reads.
  if (!run.mapfileOut.empty() || (failed && !run.besideRecovery.empty())) {
    const MapfileHeading heading{"refsdig version " REFSDIG_VERSION, invocation, run.started,
                                 std::time(nullptr)};
    const std::string text = MapfileText(ranges, run.imageSize, heading);
    if (!run.mapfileOut.empty()) written = WriteMapfile(run.mapfileOut, text) && written;
    if (failed && !run.besideRecovery.empty()) {
      // The write stands before the && so that it happens even if the first file failed; written
      // stays false once either has.
      written = WriteMapfile(run.besideRecovery, text) && written;
      if (written)
        fmt::print(stderr, "refsdig: the ranges of the image that could not be read are in {}\n",
                   run.besideRecovery);
    }
    if (log.LeftOut() != 0)
      fmt::print(stderr,
                 "refsdig: warning: the map of what was read leaves out {} ranges it had no room "
                 "for; they are marked never read\n",
                 log.LeftOut());
  }
  // Tested before the next line so that a map that was not written wins: status 0 with failed
  // reads and a failed write gives 1, not 3. A 2 or 130 is kept.
  if (!written && (status == kExitSuccess || status == kExitIncomplete)) return kExitFailure;
  // Only success is lowered to 3; the other codes already say that something went wrong.
  if (failed && status == kExitSuccess) return kExitIncomplete;
  return status;
}

VolumeRequest RequestOf(const ImageOptions& options) {
  return VolumeRequest{options.offset, options.sectorSize, options.tableEntry};
}

// Resolves the options to one byte offset and its number. --partition works in two ways: alone,
// with a table in the image, it chooses the volume; otherwise it is only compared with the number
// of the volume chosen by other means.
std::optional<ChosenVolume> ChooseAsAsked(const ImageOptions& options, ImageSource& image) {
  VolumeRequest request = RequestOf(options);
  // The table numbers the volume even where -o places it.
  const std::optional<PartitionTable> table = ReadImageTable(request, image);
  // --partition N names an entry of the table, as every command numbers them.
  const bool byNumber = options.partition && table && !request.offsetSectors && !request.tableEntry;
  // For example, --partition 2 without -o or a table entry becomes a request for entry 2, and
  // ChooseVolume needs no case of its own for it.
  if (byNumber) request.tableEntry = options.partition;
  const VolumeChoice choice = ChooseVolume(request, image, table);
  if (!choice.byte) {
    if (byNumber)
      fmt::print(stderr,
                 "refsdig: partition {0}: {1}; a partition no entry names is numbered by the "
                 "complete search: --complete --partition {0}\n",
                 *options.partition, choice.problem);
    else
      fmt::print(stderr, "refsdig: {}\n", choice.problem);
    return std::nullopt;
  }
  if (!choice.note.empty()) fmt::print(stderr, "refsdig: note: {}\n", choice.note);
  // One offset goes in, so the front of the result is its number.
  const ChosenVolume chosen{*choice.byte, PartitionNumbers(table, {*choice.byte}).front()};
  // For example, -o pointing at the volume of entry 1 together with --partition 2 is refused here
  // rather than reading a volume the user did not mean.
  if (options.partition && *options.partition != chosen.number) {
    fmt::print(stderr,
               "refsdig: without --complete one volume is read, and the volume at byte {} is "
               "partition {}, not {}\n",
               chosen.byte, chosen.number, *options.partition);
    return std::nullopt;
  }
  return chosen;
}

void ReportNotes(const SearchOutcome& outcome) {
  for (const std::string& note : outcome.notes) fmt::print(stderr, "refsdig: note: {}\n", note);
  // A search that failed outright says why in its own message.
  if (const std::string damage = DamageSummary(outcome.damage);
      !damage.empty() && outcome.error.empty())
    fmt::print(stderr, "refsdig: {}\n", damage);
  for (const std::string& warning : outcome.warnings)
    fmt::print(stderr, "refsdig: warning: {}\n", warning);
}

namespace {

// The outcome the saved scan holds, as the complete search would have
// given it for these options: the one partition asked for, versions only
// when they are asked for. None, said on stderr, when the file is refused
// or names another image.
std::optional<SearchOutcome> SavedOutcome(const ImageOptions& options, ImageSource& image) {
  std::string problem;
  // The file is read before the image is stamped, so a bad file is refused without touching the
  // image. problem is filled by whichever of the two fails.
  std::optional<SavedScan> saved = ReadScanFile(options.scan, problem);
  if (!saved) {
    fmt::print(stderr, "refsdig: the saved scan {} {}; run scan --save again\n", options.scan,
               problem);
    return std::nullopt;
  }
  const std::optional<ImageStamp> stamp = StampImage(image, problem);
  if (!stamp) {
    fmt::print(stderr, "refsdig: {} cannot be matched with the saved scan {}: {}\n", options.image,
               options.scan, problem);
    return std::nullopt;
  }
  // A saved result is only used for the image it came from, since its offsets would mean nothing
  // in another one. An empty difference means the stamps agree.
  if (const std::string difference = StampDifference(saved->stamp, *stamp); !difference.empty()) {
    fmt::print(stderr, "refsdig: {} is not the image the saved scan {} was made from: it {}\n",
               options.image, options.scan, difference);
    return std::nullopt;
  }
  SearchOutcome outcome = std::move(saved->outcome);
  // The file may hold versions the options did not ask for. The flag is cleared with the list, so
  // the listing does not claim to have kept versions it no longer holds.
  if (!options.versions)
    for (PartitionListing& partition : outcome.partitions) {
      partition.versionsKept = false;
      partition.versions.clear();
    }
  if (options.partition) {
    // Matches by the partition's number, not by its position in the list, as the two may differ.
    const auto chosen = std::find_if(
        outcome.partitions.begin(), outcome.partitions.end(),
        [&](const PartitionListing& partition) { return partition.number == *options.partition; });
    if (chosen == outcome.partitions.end()) {
      std::vector<int> numbers;
      for (const PartitionListing& partition : outcome.partitions)
        numbers.push_back(partition.number);
      // An error with no partitions left is what SearchAsAsked takes for a failure: it prints the
      // text and returns none.
      outcome.error = NoSuchPartition(*options.partition, numbers);
      outcome.partitions.clear();
    } else {
      std::vector<PartitionListing> one;
      // The chosen listing is moved into a list of its own first, because the assignment below
      // discards the list it came from.
      one.push_back(std::move(*chosen));
      outcome.partitions = std::move(one);
    }
  }
  return outcome;
}

}  // namespace

std::optional<SearchOutcome> SearchAsAsked(const ImageOptions& options, ImageSource& image,
                                           TerminalProgress& progress, bool withTrees,
                                           ScanJournal* journal) {
  SearchOutcome outcome;
  // --scan counts as complete even without --complete, which matters for the empty result tested
  // further down.
  const bool complete = options.complete || !options.scan.empty();
  // Tested before --complete, so with both given the saved results are used and nothing is
  // searched again.
  if (!options.scan.empty()) {
    std::optional<SearchOutcome> saved = SavedOutcome(options, image);
    if (!saved) return std::nullopt;
    outcome = std::move(*saved);
  } else if (options.complete) {
    outcome = RunCompleteListing(image, options.sectorSize, withTrees, options.partition, progress,
                                 options.versions, journal);
  } else {
    const std::optional<ChosenVolume> chosen = ChooseAsAsked(options, image);
    if (!chosen) return std::nullopt;
    const Placement placement{chosen->byte, options.sectorSize};
    // Versions need the search through the whole volume; the quick listing does not collect them
    // here. Either way it is the one chosen volume that is read.
    outcome = options.versions ? RunVolumeSearch(image, placement, true, progress, chosen->number)
                               : RunQuickListing(image, placement, progress, std::nullopt,
                                                 options.listLaterVersions);
    // The listing takes the number the user knows the volume by, so that messages and later
    // lookups agree with the partition table.
    for (PartitionListing& partition : outcome.partitions) partition.number = chosen->number;
  }
  if (!options.keepCopiedFrom) outcome.copiedFrom.reset();
  // Notes and damage go out before the error may end the function, so they are not lost with a
  // failed search.
  ReportNotes(outcome);
  if (!outcome.error.empty()) {
    fmt::print(stderr, "refsdig: {}\n", outcome.error);
    // With some partitions found, the error is only a message, and the caller goes on with what
    // there is.
    if (outcome.partitions.empty()) return std::nullopt;
  }
  // A listing or a recovery of nothing would pass for an empty volume.
  if (complete && withTrees && outcome.partitions.empty() && !outcome.interrupted) {
    // A caller that asked for no trees gets the empty outcome back and can report it itself. A
    // stopped search is let through too, since finding nothing before the stop does not show that
    // there is nothing.
    fmt::print(stderr, "refsdig: the complete search found no ReFS partition in {}\n",
               options.image);
    return std::nullopt;
  }
  if (outcome.interrupted) fmt::print(stderr, "refsdig: stopped; what was found so far follows\n");
  return outcome;
}

}  // namespace refsdig::host
