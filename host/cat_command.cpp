// `refsdig cat IMAGE (ID | PATH)`: one file's content to stdout.
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "host/command_line.h"
#include "host/content_copy.h"
#include "host/exit_code.h"
#include "host/item_reference.h"

namespace refsdig::host {
namespace {

struct CatOptions {
  ImageOptions image;
  std::string which;
};

// The sink CopyContent writes through; false tells it that the output failed. When write takes
// 1000 of 4096 bytes, the other 3096 go in the next round.
bool WriteToStdout(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return true;
}

int RunCat(const CatOptions& options) {
  std::unique_ptr<ImageSource> image = OpenOrComplain(options.image.image);
  if (!image) return kExitFailure;
  // Parsed before the search, so a malformed reference ends the command without walking the image.
  const std::optional<ItemReference> reference = ParseItemReference(options.which);
  if (!reference) {
    fmt::print(stderr, "refsdig: {} is neither an identifier nor a path from the root (/...)\n", options.which);
    return kExitUsage;
  }
  TerminalProgress progress(options.image.quiet);
  std::optional<SearchOutcome> outcome = SearchAsAsked(options.image, *image, progress, true);
  if (!outcome) return kExitFailure;
  // An interrupted search may already have found the file, so its partial listing is still looked
  // through and the content written.
  if (const std::optional<LocatedItem> located = Locate(outcome->partitions, *reference)) {
    const PartitionListing& partition = outcome->partitions[located->partition];
    if (IsContainer(partition, located->index)) {
      fmt::print(stderr, "refsdig: {} is a directory\n", partition.tree.PathOf(located->index));
      return kExitFailure;
    }
    const Item& item = partition.tree.ItemAt(located->index);
    const CopyResult copy = CopyContent(*image, item, partition.geometry, WriteToStdout);
    // Tested first, so that a failed output is not reported as content the image could not give.
    if (copy.sinkFailed) {
      fmt::print(stderr, "refsdig: writing to stdout failed\n");
      return kExitFailure;
    }
    // Comes before the completeness test: after a stop, a short copy ends with kExitInterrupted
    // and without the message about missing bytes.
    if (outcome->interrupted) return kExitInterrupted;
    if (!copy.complete) {
      fmt::print(stderr, "refsdig: {}: only {} of {} bytes could be read\n", partition.tree.PathOf(located->index),
                 copy.written, item.size);
      return kExitIncomplete;
    }
    return kExitSuccess;
  }
  fmt::print(stderr, "refsdig: {} was not found\n", options.which);
  // After an interrupted search, not found does not mean absent, and the exit code keeps the two
  // apart.
  return outcome->interrupted ? kExitInterrupted : kExitFailure;
}

}  // namespace

Runner SetUpCat(CLI::App& app) {
  // Shared with the returned runner: the parser fills the options after this function has
  // returned, and the runner reads them later still.
  auto options = std::make_shared<CatOptions>();
  CLI::App* command = app.add_subcommand("cat", "write one file's content to stdout");
  AddImageOptionsTo(*command, options->image);
  command->add_option("FILE", options->which, "the file's identifier (as ls shows it) or its path from the root")
      ->required();
  // -1 says that the command line did not name this subcommand, so nothing was run.
  return [options, command]() -> int { return command->parsed() ? RunCat(*options) : -1; };
}

}  // namespace refsdig::host
