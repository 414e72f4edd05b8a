// `refsdig ls IMAGE [DIR]`: the tree of what a search found, or of one
// directory, as text, JSON Lines, bodyfile or DFXML.
#include <fmt/format.h>

#include <new>
#include <vector>

#include "host/base/text_escape.h"
#include "host/cli/command_line.h"
#include "host/cli/exit_code.h"
#include "host/items/item_reference.h"

namespace refsdig::host {
namespace {

struct ListCommandOptions {
  ImageOptions image;
  std::string directory;  // identifier or path; empty: the root
  bool recursive = false;
  bool deletedOnly = false;
  bool liveOnly = false;
  bool fullPath = false;
  bool longForm = false;
  bool damage = false;
  bool versions = false;
  std::string mountPoint;
  std::string format = "text";
  std::string invocation;
};

// Narrows the partitions to the one that holds the directory asked for and
// says where in it to start; false (said on stderr) when there is none.
bool NarrowToDirectory(const std::string& which, const ItemReference& reference,
                       std::vector<PartitionListing>& partitions, ListOptions& list) {
  const std::optional<LocatedItem> located = Locate(partitions, reference);
  if (!located) {
    fmt::print(stderr, "refsdig: {} was not found\n", which);
    return false;
  }
  PartitionListing& partition = partitions[located->partition];
  if (!IsContainer(partition, located->index)) {
    fmt::print(stderr, "refsdig: {} is a file, not a directory (stat shows one file)\n",
               EscapeForText(partition.tree.PathOf(located->index)));
    return false;
  }
  std::vector<PartitionListing> chosen;
  chosen.push_back(std::move(partition));
  partitions = std::move(chosen);
  list.below = located->index;
  return true;
}

// A leak checker looks for pointers in the heap, not in the mapped blocks
// that items live in, so it would take the names and runs of items kept to
// the end for leaks.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeaksChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
constexpr bool kLeaksChecked = true;
#else
constexpr bool kLeaksChecked = false;
#endif
#else
constexpr bool kLeaksChecked = false;
#endif

// The process ends once the listing is out, and the system takes its memory
// back whole: destroying every item one by one, each with a name and runs of
// its own, would only delay the exit (by 40 ms at a million files), as would
// destroying the library's nodes they were copied from (30 ms for the
// complete search of 100,000 files). Where leaks are checked they are
// destroyed as usual.
void KeepUntilExit(SearchOutcome& outcome) {
  if (kLeaksChecked) return;
  static SearchOutcome* kept = nullptr;
  if (kept) return;
  try {
    kept = new SearchOutcome(std::move(outcome));
  } catch (const std::bad_alloc&) {
    // Destroyed as usual, then.
  }
}

int RunList(const ListCommandOptions& options) {
  std::optional<ItemReference> directory;
  if (!options.directory.empty()) {
    directory = ParseItemReferenceOrComplain(options.directory);
    if (!directory) {
      return kExitUsage;
    }
  }
  std::unique_ptr<ImageSource> image = OpenOrComplain(options.image.image);
  if (!image) return kExitFailure;
  TerminalProgress progress(options.image.Progress());
  ImageOptions imageOptions = options.image;
  imageOptions.versions = options.versions;
  imageOptions.keepCopiedFrom = true;
  imageOptions.listLaterVersions = true;
  std::optional<SearchOutcome> outcome = SearchAsAsked(imageOptions, *image, progress, true);
  if (!outcome) return kExitFailure;
  ListOptions list;
  list.versions = options.versions;
  list.recursive = options.recursive;
  // Deleted entries often lie in live folders, whose lines -d leaves out:
  // a name under "+ " marks would lose its place, so each line gives its
  // path, as -p does.
  list.fullPath = options.fullPath || (options.recursive && options.deletedOnly);
  list.longForm = options.longForm;
  list.only = options.deletedOnly ? Only::kDeleted : options.liveOnly ? Only::kLive : Only::kAll;
  list.mountPoint = options.mountPoint;
  list.imagePath = options.image.image;
  list.interrupted = outcome->interrupted;
  list.commandLine = options.invocation;
  if (directory && !NarrowToDirectory(options.directory, *directory, outcome->partitions, list))
    return outcome->interrupted ? kExitInterrupted : kExitFailure;
  // A mount point asks for a timeline's bodyfile.
  const std::string& format = options.mountPoint.empty() ? options.format : std::string("bodyfile");
  if (format == "json")
    WriteJsonLines(stdout, outcome->partitions, list);
  else if (format == "bodyfile")
    WriteBodyfile(stdout, outcome->partitions, list);
  else if (format == "dfxml")
    WriteDfxml(stdout, outcome->partitions, list);
  else
    WriteText(stdout, outcome->partitions, list);
  if (options.damage)
    // Bodyfile and DFXML readers take no other lines: the report goes to stderr.
    WriteDamage(format == "text" || format == "json" ? stdout : stderr, outcome->damage, format);
  const int code = outcome->interrupted  ? kExitInterrupted
                   : outcome->incomplete ? kExitIncomplete
                                         : kExitSuccess;
  KeepUntilExit(*outcome);
  return code;
}

}  // namespace

Runner SetUpList(CLI::App& app, const std::string& invocation) {
  auto options = std::make_shared<ListCommandOptions>();
  options->invocation = invocation;
  CLI::App* command =
      app.add_subcommand("ls", "list the directories and files found, deleted ones included");
  AddImageOptionsTo(*command, options->image);
  command->add_option(
      "DIR", options->directory,
      "list this directory only: its identifier (as ls shows it) or its path from the root");
  command->add_flag("-r,--recursive", options->recursive,
                    "list directories' contents too (text; the other formats always do)");
  CLI::Option* deleted = command->add_flag("-d,--deleted", options->deletedOnly,
                                           "deleted entries only (with -r, each by its full path)");
  CLI::Option* live =
      command->add_flag("-u,--live", options->liveOnly, "live (undeleted) entries only");
  deleted->excludes(live);
  command->add_flag("-p,--full-path", options->fullPath, "full paths instead of names (text)");
  command->add_flag("-l,--long", options->longForm,
                    "long listing (text): modified, accessed, changed and created times, size, "
                    "attributes, state");
  command->add_flag(
      "--versions", options->versions,
      "a column (text) or field (json) with how many versions of each item the metadata still "
      "records; runs the complete search (of the volume at the offset without --complete)");
  command->add_flag("--damage", options->damage,
                    "after the listing, what the search refused of the image, kind by kind");
  CLI::Option* format =
      command->add_option("--format", options->format, "text, json, bodyfile or dfxml")
          ->check(CLI::IsMember({"text", "json", "bodyfile", "dfxml"}));
  command->add_option("-m,--mount-point", options->mountPoint,
                      "bodyfile with every path after this mount point (as in a timeline: -m C:)");
  return [options, command, format]() -> int {
    if (!command->parsed()) return -1;
    if (!options->mountPoint.empty() && format->count() != 0 && options->format != "bodyfile") {
      fmt::print(stderr, "refsdig: -m makes a bodyfile, not {}\n", options->format);
      return kExitUsage;
    }
    return RunList(*options);
  };
}

}  // namespace refsdig::host
