// `refsdig stat IMAGE (ID | PATH)`: everything known about one item: its
// properties, its state, its runs in clusters and where its bytes lie in
// the image.
#include <fmt/format.h>

#include "host/base/text_escape.h"
#include "host/cli/command_line.h"
#include "host/cli/exit_code.h"
#include "host/items/item_facts.h"
#include "host/items/item_reference.h"
#include "host/items/reallocated_runs.h"

namespace refsdig::host {
namespace {

// Finds one item in an image and prints what the search knows of it to stdout. The runner from
// SetUpStat passes the parsed options to RunStat, which reads the reference, searches the image
// and locates the item as a partition and an index into that partition's tree. PrintItem prints
// the partition, then the item's properties, and ends with an entry count for a directory or
// PrintRuns for a file. The index may be FileTree::kOrphans, a virtual directory that must be
// handled before any Item is fetched.
struct StatOptions {
  ImageOptions image;
  // Kept as typed: RunStat parses it and quotes it again when nothing is found.
  std::string which;
};

void PrintPartition(const PartitionListing& partition) {
  fmt::print("Partition       {} (sector {}, {} bytes per sector, label {})\n", partition.number,
             partition.firstSector, partition.bytesPerSector,
             partition.label ? "\"" + EscapeForText(*partition.label, "\"") + "\"" : "none");
}

// Shows the same data in two ways: the item's own runs, counted in clusters from the partition
// start, and the byte runs LayOut derives from them, counted from the image start.
void PrintRuns(const Item& item, const PartitionGeometry& geometry) {
  // Whole KiB by integer division: 65536 bytes to a cluster print as 64.
  fmt::print("Runs            {} ({} KiB clusters from the partition start)\n", item.runs.size(),
             geometry.clusterBytes / 1024);
  if (!item.runs.empty()) fmt::print("  {:>20}  {:>20}\n", "first cluster", "clusters");
  for (const ClusterRun& run : item.runs) {
    // kSparseRun in `first` is a marker, not a cluster number, so it must not be printed as a
    // position; the count still holds.
    if (run.first == kSparseRun)
      fmt::print("  {:>20}  {:>20}\n", "sparse", run.count);
    else
      fmt::print("  {:>20}  {:>20}\n", run.first, run.count);
  }
  const FileLayout layout = LayOut(item, geometry);
  fmt::print("Byte runs       {} (bytes from the image start)\n", layout.runs.size());
  if (!layout.runs.empty())
    fmt::print("  {:>20}  {:>20}  {:>20}\n", "file offset", "image offset", "length");
  for (const ByteRun& run : layout.runs) {
    // A byte run without an image offset has no place in the image and stands for zeros, so the
    // offset may be dereferenced only after this test.
    if (run.imageOffset)
      fmt::print("  {:>20}  {:>20}  {:>20}\n", run.fileOffset, *run.imageOffset, run.length);
    else
      fmt::print("  {:>20}  {:>20}  {:>20}\n", run.fileOffset, "sparse (zeros)", run.length);
  }
  // The test also keeps the subtraction from going below zero. A file of 10000 bytes with 8192
  // covered prints 1808 bytes from file offset 8192.
  if (layout.covered < item.size)
    fmt::print("Not placed      {} bytes from file offset {}: the runs end before the file does\n",
               item.size - layout.covered, layout.covered);
}

void PrintItem(const PartitionListing& partition, std::size_t index) {
  const FileTree& tree = partition.tree;
  PrintPartition(partition);
  // Has to come before ItemAt: this index names a virtual directory, which has a path and children
  // but no identifier, times or runs to print.
  if (index == FileTree::kOrphans) {
    fmt::print("Path            {}\n", tree.PathOf(index));
    fmt::print("Type            virtual directory of the items whose parent was not found\n");
    fmt::print("Entries         {}\n", tree.ChildrenOf(index).size());
    return;
  }
  const Item& item = tree.ItemAt(index);
  fmt::print("Identifier      {} ({:#x})\n", item.id, item.id);
  fmt::print("Path            {}\n", EscapeForText(tree.PathOf(index)));
  fmt::print("Name            {}\n", EscapeForText(item.name));
  fmt::print("Type            {}\n", item.IsDirectory() ? "directory" : "file");
  fmt::print("State           {}\n", StateText(item));
  // A line only where a recovery would call the bytes someone else's.
  if (const char* overwritten = OverwrittenText(item, partition.geometry.clusterBytes))
    fmt::print("Content         {}: a live file now uses {} of its {} data clusters\n", overwritten,
               item.reallocatedClusters, DataClusterCount(item, partition.geometry.clusterBytes));
  // Prints the parent identifier the item records even when that parent was not found, so it can
  // differ from the directory shown in the path.
  fmt::print("Parent          {}{}\n", item.parentId,
             tree.UnderOrphans(index) ? " (not found: under $OrphanFiles)" : "");
  fmt::print("Size            {} ({})\n", item.size, FormatBytes(item.size));
  // The width of 6 includes the 0x prefix: a value of 0x20 prints as 0x0020.
  fmt::print("Attributes      {:#06x} {}\n", item.attributes, AttributeLetters(item.attributes));
  fmt::print("Created         {}\n", TimeText(item.created));
  fmt::print("Modified        {}\n", TimeText(item.modified));
  fmt::print("Changed         {}\n", TimeText(item.changed));
  fmt::print("Accessed        {}\n", TimeText(item.accessed));
  if (item.IsDirectory())
    fmt::print("Entries         {}\n", tree.ChildrenOf(index).size());
  else
    PrintRuns(item, partition.geometry);
}

// The reference is parsed before the image is opened, so a bad one ends the command without a
// search.
int RunStat(const StatOptions& options) {
  const std::optional<ItemReference> reference = ParseItemReferenceOrComplain(options.which);
  if (!reference) {
    return kExitUsage;
  }
  std::unique_ptr<ImageSource> image = OpenOrComplain(options.image.image);
  if (!image) return kExitFailure;
  TerminalProgress progress(options.image.Progress());
  std::optional<SearchOutcome> outcome = SearchAsAsked(options.image, *image, progress, true);
  if (!outcome) return kExitFailure;
  const std::optional<LocatedItem> located = Locate(outcome->partitions, *reference);
  // After a stopped search the item may merely not have been reached, hence the separate status.
  if (!located) {
    fmt::print(stderr, "refsdig: {} was not found\n", options.which);
    return outcome->interrupted ? kExitInterrupted : kExitFailure;
  }
  PrintItem(outcome->partitions[located->partition], located->index);
  // Flushed before the error flag is read: into a file or pipe RunRefsdig gives stdout a large
  // buffer, so a full disk may show only when that buffer is written out.
  std::fflush(stdout);
  if (std::ferror(stdout)) {
    fmt::print(stderr, "refsdig: writing to stdout failed\n");
    return kExitFailure;
  }
  // An item found by a stopped search is still printed, but the status says that the search did
  // not finish.
  return outcome->interrupted ? kExitInterrupted : kExitSuccess;
}

}  // namespace

// The options are shared with the returned runner because the parser writes into them after this
// function ends. ITEM is required, so leaving it out fails the parse before RunStat is called.
Runner SetUpStat(CLI::App& app) {
  auto options = std::make_shared<StatOptions>();
  CLI::App* command = app.add_subcommand(
      "stat", "everything known about one item: properties, state, runs and byte runs");
  AddImageOptionsTo(*command, options->image);
  command
      ->add_option("ITEM", options->which,
                   "the item's identifier (as ls shows it) or its path from the root")
      ->required();
  return [options, command]() -> int { return command->parsed() ? RunStat(*options) : -1; };
}

}  // namespace refsdig::host
