// `refsdig cat IMAGE (ID | PATH)`: one file's content to stdout.
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "host/base/text_escape.h"
#include "host/cli/command_line.h"
#include "host/cli/exit_code.h"
#include "host/items/item_reference.h"
#include "host/items/reallocated_runs.h"
#include "host/recovery/content_copy.h"
#include "host/session/lookup_session.h"

namespace refsdig::host {
namespace {

// Streams the content of one item of an image to stdout and turns how that went into an exit
// status, with all messages kept to stderr so that stdout carries file bytes alone. RunCat opens
// the image, parses the reference, gets a listing from SearchForFile, locates the item there and
// copies it out through WriteToStdout. SearchForFile tries a point lookup for a plain path and
// otherwise runs a wider search. SetUpCat binds the options and returns a runner, which is to be
// called only after the command line was parsed.
struct CatOptions {
  ImageOptions image;
  std::string which;
  std::optional<std::uint32_t> version;  // an earlier version instead of the chosen copy
};

// The sink CopyContent writes through; false reaches RunCat as sinkFailed.
bool WriteToStdout(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (wrote < 0) {
      // A signal that arrives before a byte was taken leaves the span untouched, so the same span
      // is offered again.
      if (errno == EINTR) continue;
      return false;
    }
    // write may take less than it was offered, as pipes do: of 65536 bytes with 4096 taken, the
    // next turn offers the other 61440.
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return true;
}

// The quick search's answer for one file by its path: the point lookup,
// which reads only the tables on the way, where it can tell what the walk
// would list, else the walk of the whole volume, as SearchAsAsked runs it
// (the volume is chosen once, so its note is said once).
std::optional<SearchOutcome> SearchForFile(const ImageOptions& options, ImageSource& image,
                                           TerminalProgress& progress,
                                           const ItemReference& reference) {
  // Each of these options needs a result the point lookup does not give. An identifier has no path
  // to follow, so it takes the walk too.
  const bool quick = !options.complete && options.scan.empty() && !options.versions;
  const std::optional<std::vector<std::string>> names =
      quick && !reference.id ? LookupComponents(reference.path) : std::nullopt;
  // SearchAsAsked chooses the volume itself, so this return has to come before ChooseAsAsked.
  if (!names) return SearchAsAsked(options, image, progress, true);
  const std::optional<ChosenVolume> chosen = ChooseAsAsked(options, image);
  if (!chosen) return std::nullopt;
  const Placement placement{chosen->byte, options.sectorSize};
  QuickLookup lookup = LookUpQuickItem(image, placement, *names);
  SearchOutcome outcome;
  if (lookup.outcome) {
    outcome = std::move(*lookup.outcome);
  } else {
    if (!lookup.damage.empty())
      fmt::print(stderr,
                 "refsdig: note: the lookup of {} met damage on its way ({}); the whole volume "
                 "is walked instead\n",
                 EscapeForText(reference.path), lookup.damage);
    outcome = RunQuickListing(image, placement, progress);
  }
  for (PartitionListing& partition : outcome.partitions) partition.number = chosen->number;
  ReportNotes(outcome);
  if (!outcome.error.empty()) {
    fmt::print(stderr, "refsdig: {}\n", outcome.error);
    // An error that still came with partitions is only reported; the partial listing may hold the
    // file.
    if (outcome.partitions.empty()) return std::nullopt;
  }
  if (outcome.interrupted) fmt::print(stderr, "refsdig: stopped; what was found so far follows\n");
  return outcome;
}

int RunCat(const CatOptions& options) {
  std::unique_ptr<ImageSource> image = OpenOrComplain(options.image.image);
  if (!image) return kExitFailure;
  const std::optional<ItemReference> reference = ParseItemReferenceOrComplain(options.which);
  if (!reference) {
    return kExitUsage;
  }
  TerminalProgress progress(options.image.Progress());
  ImageOptions imageOptions = options.image;
  // This turns off the point lookup and makes the search keep the versions that FindVersion looks
  // through below.
  imageOptions.versions = options.version.has_value();
  std::optional<SearchOutcome> outcome = SearchForFile(imageOptions, *image, progress, *reference);
  if (!outcome) return kExitFailure;
  if (const std::optional<LocatedItem> located = Locate(outcome->partitions, *reference)) {
    const PartitionListing& partition = outcome->partitions[located->partition];
    const std::string path = EscapeForText(partition.tree.PathOf(located->index));
    if (IsContainer(partition, located->index)) {
      fmt::print(stderr, "refsdig: {} is a directory\n", path);
      return kExitFailure;
    }
    const Item& listed = partition.tree.ItemAt(located->index);
    // Null means either that no version was asked for or that it does not exist; the next test
    // tells the two apart.
    const FoundVersion* version =
        options.version ? FindVersion(partition, listed.id, *options.version) : nullptr;
    if (options.version && !version) {
      fmt::print(stderr,
                 "refsdig: {} has no version {} ({} versions: `refsdig versions` lists them)\n",
                 path, *options.version, VersionCount(partition, listed.id));
      return kExitFailure;
    }
    const Item& item = version ? version->item : listed;
    const CopyResult copy = CopyContent(*image, item, partition.geometry, WriteToStdout);
    if (copy.sinkFailed) {
      fmt::print(stderr, "refsdig: writing to stdout failed\n");
      return kExitFailure;
    }
    // The copy is made even from a stopped search, and its status 130 then wins over the 3 of the
    // checks below.
    if (outcome->interrupted) return kExitInterrupted;
    if (!copy.unreadable.empty()) {
      fmt::print(stderr,
                 "refsdig: warning: {}: {} bytes in {} ranges could not be read from the image "
                 "and were written as zeros\n",
                 path, copy.unreadableBytes, copy.unreadable.size() + copy.unreadableLeftOut);
      // A copy that is also short goes on, so that the message about its length is printed as
      // well.
      if (copy.complete) return kExitIncomplete;
    }
    if (version && !version->intact && copy.complete) {
      fmt::print(
          stderr, "refsdig: warning: {} version {}: {}\n", path, version->number,
          "its blocks now hold a live file's data, so what was written is not this version's");
      return kExitIncomplete;
    }
    if (!copy.complete) {
      fmt::print(stderr, "refsdig: {}: only {} of {} bytes could be read\n", path, copy.written,
                 item.size);
      return kExitIncomplete;
    }
    // The bytes are out, as a recovery writes them, and said to be partly
    // someone else's as a recovery says it.
    if (const char* overwritten = OverwrittenText(item, partition.geometry.clusterBytes)) {
      fmt::print(stderr,
                 "refsdig: warning: {} is {}: a live file now uses {} of its {} data clusters, "
                 "so what was written there is that file's\n",
                 path, overwritten, item.reallocatedClusters,
                 DataClusterCount(item, partition.geometry.clusterBytes));
      return kExitIncomplete;
    }
    return kExitSuccess;
  }
  fmt::print(stderr, "refsdig: {} was not found\n", options.which);
  // After a stopped search, not found proves nothing, so the status says interrupted.
  return outcome->interrupted ? kExitInterrupted : kExitFailure;
}

}  // namespace

Runner SetUpCat(CLI::App& app) {
  // CLI11 keeps references to these fields until parsing, after this function has returned; the
  // runner's copy of the pointer keeps them alive.
  auto options = std::make_shared<CatOptions>();
  CLI::App* command = app.add_subcommand("cat", "write one file's content to stdout");
  AddImageOptionsTo(*command, options->image);
  command
      ->add_option("FILE", options->which,
                   "the file's identifier (as ls shows it) or its path from the root")
      ->required();
  command
      ->add_option("--version", options->version,
                   "its version K (as `refsdig versions` numbers them)")
      ->check(CLI::PositiveNumber);
  // -1 is none of the exit codes: it marks a command that was not the one given.
  return [options, command]() -> int { return command->parsed() ? RunCat(*options) : -1; };
}

}  // namespace refsdig::host
