// `refsdig ls IMAGE`: the tree of what a search found, as text, JSON Lines,
// bodyfile or DFXML.
#include <fmt/format.h>

#include "host/command_line.h"
#include "host/exit_code.h"

namespace refsdig::host {
namespace {

// Adds `ls` to the command line and runs it when asked for. SetUpList ties the flags to the fields
// of one options object and returns a runner that holds it; parsing fills the fields, and the
// runner, called after parsing, hands them to RunList. That opens the image, searches it and
// passes the partitions found to the writer of the chosen format.
struct ListCommandOptions {
  ImageOptions image;
  bool recursive = false;
  bool deletedOnly = false;
  bool liveOnly = false;
  bool fullPath = false;
  bool damage = false;
  std::string format = "text";
};

int RunList(const ListCommandOptions& options) {
  std::unique_ptr<ImageSource> image = OpenOrComplain(options.image.image);
  if (!image) return kExitFailure;
  TerminalProgress progress(options.image.quiet);
  std::optional<SearchOutcome> outcome = SearchAsAsked(options.image, *image, progress, true);
  if (!outcome) return kExitFailure;
  ListOptions list;
  list.recursive = options.recursive;
  list.fullPath = options.fullPath;
  // Parsing refuses the two flags together, so the order of these tests decides nothing.
  list.only = options.deletedOnly ? Only::kDeleted : options.liveOnly ? Only::kLive : Only::kAll;
  list.imagePath = options.image.image;
  if (options.format == "json")
    WriteJsonLines(stdout, outcome->partitions, list);
  else if (options.format == "bodyfile")
    WriteBodyfile(stdout, outcome->partitions, list);
  else if (options.format == "dfxml")
    WriteDfxml(stdout, outcome->partitions, list);
  else
    WriteText(stdout, outcome->partitions, list);
  if (options.damage)
    // Bodyfile and DFXML readers take no other lines: the report goes to stderr.
    WriteDamage(options.format == "text" || options.format == "json" ? stdout : stderr,
                outcome->damage, options.format);
  // Buffered output may fail only when it is flushed, on a full disk for instance, so the flush
  // has to come before the error check.
  std::fflush(stdout);
  if (std::ferror(stdout)) {
    fmt::print(stderr, "refsdig: writing the listing failed\n");
    return kExitFailure;
  }
  // An interrupted search still has its listing written; the exit code tells the caller that the
  // search was cut short.
  return outcome->interrupted ? kExitInterrupted : kExitSuccess;
}

}  // namespace

Runner SetUpList(CLI::App& app) {
  // Shared, because parsing writes into these fields after this function has returned; the
  // runner's copy keeps them alive.
  auto options = std::make_shared<ListCommandOptions>();
  CLI::App* command = app.add_subcommand("ls", "list the directories and files found, deleted ones included");
  AddImageOptionsTo(*command, options->image);
  command->add_flag("-r,--recursive", options->recursive, "list directories' contents too (text; the other formats always do)");
  CLI::Option* deleted = command->add_flag("-d,--deleted", options->deletedOnly, "deleted entries only");
  CLI::Option* live = command->add_flag("-u,--live", options->liveOnly, "live (undeleted) entries only");
  deleted->excludes(live);
  command->add_flag("-p,--full-path", options->fullPath, "full paths instead of names (text)");
  command->add_flag("--damage", options->damage,
                    "after the listing, what the search refused of the image, kind by kind");
  command->add_option("--format", options->format, "text, json, bodyfile or dfxml")
      ->check(CLI::IsMember({"text", "json", "bodyfile", "dfxml"}));
  // -1 tells the caller that `ls` was not on the command line and nothing ran.
  return [options, command]() -> int { return command->parsed() ? RunList(*options) : -1; };
}

}  // namespace refsdig::host
