// What the commands that read an image share: its options, opening it and
// running the search asked for.
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "host/base/stop_request.h"
#include "host/cli/command_line.h"

namespace refsdig::host {
namespace {
constexpr unsigned long kLargestSectorSize = 16384;
}  // namespace

void AddImageOptionsTo(CLI::App& command, ImageOptions& options, AddImageOptions which) {
  command
      .add_option("IMAGE", options.image,
                  "disk or volume image: raw, block device, split (.001), E01, VHD, VHDX")
      ->required();
  command
      .add_option(
          "-b,--sector-size", options.sectorSize,
          "bytes per sector of a raw image (default: the container's, else 512; a ReFS boot "
          "sector names its own)")
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            // Metadata blocks are 16 KiB: larger sectors hold no whole one.
            unsigned long size = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
            if (error != std::errc() || end != text.data() + text.size() ||
                size < kDefaultSectorSize || size > kLargestSectorSize ||
                size % kDefaultSectorSize != 0)
              return "a multiple of 512 from 512 to 16384";
            return {};
          },
          "BYTES"));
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
    entry->excludes(offset);
  }
  if (which.complete)
    complete = command.add_flag(
        "--complete", options.complete,
        "use the complete search over the whole image instead of the quick search");
  if (offset && complete) {
    offset->excludes(complete);
    entry->excludes(complete);
  }
  if (which.partition)
    command.add_option("--partition", options.partition, "only partition N (numbered from 1)")
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
              int number = 0;
              const auto [end, error] =
                  std::from_chars(text.data(), text.data() + text.size(), number);
              if (error != std::errc() || end != text.data() + text.size() || number < 1)
                return "partitions are numbered from 1, as scan lists them";
              return {};
            },
            "N"));
  command.add_flag("-q,--quiet", options.quiet, "no progress line");
}

std::unique_ptr<ImageSource> OpenOrComplain(const std::string& path) {
  OpenedImage opened = OpenImage(path);
  if (!opened.source) fmt::print(stderr, "refsdig: {}\n", opened.error);
  for (const std::string& warning : opened.warnings)
    fmt::print(stderr, "refsdig: warning: {}\n", warning);
  return std::move(opened.source);
}

VolumeRequest RequestOf(const ImageOptions& options) {
  return VolumeRequest{options.offset, options.sectorSize, options.tableEntry};
}

std::optional<std::uint64_t> VolumeByte(const ImageOptions& options, ImageSource& image) {
  const VolumeRequest request = RequestOf(options);
  // With -o the table is not needed.
  std::optional<PartitionTable> table;
  if (!request.offsetSectors) table = ReadPartitionTable(image, TableSectorSize(request, image));
  const VolumeChoice choice = ChooseVolume(request, image, table);
  if (!choice.byte) {
    fmt::print(stderr, "refsdig: {}\n", choice.problem);
    return std::nullopt;
  }
  if (!choice.note.empty()) fmt::print(stderr, "refsdig: note: {}\n", choice.note);
  return choice.byte;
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

std::optional<SearchOutcome> SearchAsAsked(const ImageOptions& options, ImageSource& image,
                                           TerminalProgress& progress, bool withTrees) {
  SearchOutcome outcome;
  if (options.complete) {
    outcome = RunCompleteListing(image, options.sectorSize, withTrees, options.partition, progress,
                                 options.versions);
  } else if (options.versions) {
    if (options.partition && *options.partition != 1) {
      fmt::print(stderr, "refsdig: without --complete one volume is searched, numbered 1\n");
      return std::nullopt;
    }
    const std::optional<std::uint64_t> offset = VolumeByte(options, image);
    if (!offset) return std::nullopt;
    outcome = RunVolumeSearch(image, Placement{*offset, options.sectorSize}, true, progress);
  } else {
    if (options.partition && *options.partition != 1) {
      fmt::print(stderr, "refsdig: the quick search finds one partition, numbered 1\n");
      return std::nullopt;
    }
    const std::optional<std::uint64_t> offset = VolumeByte(options, image);
    if (!offset) return std::nullopt;
    outcome = RunQuickListing(image, Placement{*offset, options.sectorSize}, progress);
  }
  if (!options.keepCopiedFrom) outcome.copiedFrom.reset();
  ReportNotes(outcome);
  if (!outcome.error.empty()) {
    fmt::print(stderr, "refsdig: {}\n", outcome.error);
    if (outcome.partitions.empty()) return std::nullopt;
  }
  // A listing or a recovery of nothing would pass for an empty volume.
  if (options.complete && withTrees && outcome.partitions.empty() && !outcome.interrupted) {
    fmt::print(stderr, "refsdig: the complete search found no ReFS partition in {}\n",
               options.image);
    return std::nullopt;
  }
  if (outcome.interrupted) fmt::print(stderr, "refsdig: stopped; what was found so far follows\n");
  return outcome;
}

}  // namespace refsdig::host
