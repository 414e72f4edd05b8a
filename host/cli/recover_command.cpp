// `refsdig recover IMAGE OUTDIR [FILE]`: copies the files found out of the
// image: all of them, one directory's subtree, or one file. `refsdig
// recover IMAGE [FILE] --resume OUTDIR` goes on with a recovery into OUTDIR
// that was stopped or failed.
#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "host/base/stop_request.h"
#include "host/base/text_escape.h"
#include "host/cli/command_line.h"
#include "host/cli/exit_code.h"
#include "host/items/item_reference.h"
#include "host/recovery/recovery.h"

namespace refsdig::host {
namespace {

// Copies what a search finds in an image into an output directory, whole or narrowed to one file
// or subtree. The parser fills one RecoverOptions, and the runner from SetUpRecover hands it to
// RunRecover, which settles what the positional words mean and refuses bad combinations before the
// image is opened. It then searches, cuts the outcome down to the partition of a named item, calls
// Recover, and turns the summary into messages and an exit status. The order matters: the index of
// the named item holds only within its own partition's tree, and the progress display is finished
// before results are printed.
struct RecoverOptions {
  ImageOptions image;
  // As parsed, this is the first word after IMAGE; under --resume that word is the file, until
  // RunRecover moves it to `file`.
  std::string outDir;
  std::string resume;   // OUTDIR of a recovery to go on with
  std::string file;     // one file: identifier or path
  std::string subtree;  // one directory and everything below it
  bool deletedOnly = false;
  bool liveOnly = false;
  bool allVersions = false;
  std::optional<std::uint32_t> version;  // with FILE: only this version of it
};

// Takes the options by value because --resume makes it rearrange them; the set shared with the
// parser stays as parsed.
int RunRecover(RecoverOptions options) {
  if (!options.resume.empty()) {
    // OUTDIR comes with --resume: a word after IMAGE is the file.
    if (!options.file.empty()) {
      fmt::print(stderr, "refsdig: recover --resume takes OUTDIR once, after --resume\n");
      return kExitUsage;
    }
    // `recover disk.img a.txt --resume out` arrives with outDir "a.txt" and resume "out"; the
    // exchange leaves outDir "out" and file "a.txt". With no word after IMAGE, outDir was empty,
    // so file stays empty and no single file is asked for.
    options.file = std::exchange(options.outDir, options.resume);
  } else if (options.outDir.empty()) {
    fmt::print(stderr, "refsdig: recover needs OUTDIR (or --resume OUTDIR)\n");
    return kExitUsage;
  }
  // Checked after the exchange, so that a FILE given in either form is seen. From here on at most
  // one of file and subtree is set, which the choice of `which` relies on.
  if (!options.file.empty() && !options.subtree.empty()) {
    fmt::print(stderr, "refsdig: recover takes FILE or --subtree, not both\n");
    return kExitUsage;
  }
  if (options.version && options.file.empty()) {
    fmt::print(stderr, "refsdig: --version needs FILE\n");
    return kExitUsage;
  }
  // The two filters remain allowed with --subtree, where they choose among many files.
  if (!options.file.empty() && (options.deletedOnly || options.liveOnly)) {
    fmt::print(stderr,
               "refsdig: a FILE is recovered whatever its state: -d and -u do not go with it\n");
    return kExitUsage;
  }
  const bool resume = !options.resume.empty();
  // Refers into the local options, so it stays good for the messages below. Empty means that no
  // item was named and every partition found is recovered.
  const std::string& which = options.file.empty() ? options.subtree : options.file;
  std::optional<ItemReference> reference;
  if (!which.empty()) {
    // Parsed before the image is opened, so a malformed reference costs no search.
    reference = ParseItemReferenceOrComplain(which);
    if (!reference) {
      return kExitUsage;
    }
  }
  std::unique_ptr<ImageSource> image = OpenOrComplain(options.image.image);
  if (!image) return kExitFailure;
  TerminalProgress progress(options.image.Progress());
  ImageOptions imageOptions = options.image;
  // Either version option makes the search gather versions, which the HasVersion check below
  // needs. It is set on a copy, leaving the options as given.
  imageOptions.versions = options.allVersions || options.version.has_value();
  std::optional<SearchOutcome> outcome = SearchAsAsked(imageOptions, *image, progress, true);
  if (!outcome) return kExitFailure;
  // Index of the named item in its partition's tree; without a value the recovery is not tied to
  // one item.
  std::optional<std::size_t> from;
  if (reference) {
    const std::optional<LocatedItem> located = Locate(outcome->partitions, *reference);
    if (!located) {
      fmt::print(stderr, "refsdig: {} was not found\n", which);
      // A search that was stopped does not prove the item absent, so the status then tells of the
      // stop rather than of a failure.
      return outcome->interrupted ? kExitInterrupted : kExitFailure;
    }
    // Good only until the partitions are replaced below; the located index is a separate value and
    // outlives that.
    PartitionListing& partition = outcome->partitions[located->partition];
    if (!options.file.empty() && IsContainer(partition, located->index)) {
      fmt::print(stderr, "refsdig: {} is a directory: recover it with --subtree\n",
                 EscapeForText(partition.tree.PathOf(located->index)));
      return kExitFailure;
    }
    if (options.version &&
        !HasVersion(partition, partition.tree.ItemAt(located->index).id, *options.version)) {
      fmt::print(stderr,
                 "refsdig: {} has no version {} ({} versions: `refsdig versions` lists them)\n",
                 EscapeForText(partition.tree.PathOf(located->index)), *options.version,
                 VersionCount(partition, partition.tree.ItemAt(located->index).id));
      return kExitFailure;
    }
    // An index means nothing in another partition's tree, so the other partitions are dropped. An
    // item at index 7 of partitions[2] ends with that listing alone at position 0 and `from` at 7.
    // The listing is moved out first because the assignment destroys the old elements.
    std::vector<PartitionListing> chosen;
    chosen.push_back(std::move(partition));
    outcome->partitions = std::move(chosen);
    from = located->index;
  }
  // The parser refuses -d together with -u, so the order of these tests decides nothing. A FILE
  // gets kAll, both flags having been refused with it.
  const Only only = options.deletedOnly ? Only::kDeleted
                    : options.liveOnly  ? Only::kLive
                                        : Only::kAll;
  if (resume && outcome->interrupted) {
    // What a stopped search found is not what the recovery resumed set out
    // to write.
    fmt::print(stderr, "refsdig: stopped before the search ended; {} was left as it was\n",
               options.outDir);
    return kExitInterrupted;
  }
  // What a stopped search found is still recovered; Ctrl-C now stops the
  // copying.
  if (outcome->interrupted) ResumeAfterStop();
  // At most one of the two is set, as the parser makes the options exclude each other.
  const VersionsToRecover versions{options.allVersions, options.version};
  const RecoverySummary summary = Recover(*image, outcome->partitions, options.outDir, only, from,
                                          outcome->interrupted, versions, &progress, resume);
  // Cleared before anything is said, on stderr or on stdout.
  progress.Finish();
  // Unlike `fatal` below, an `error` ends the command here, with no totals and no further step on
  // OUTDIR.
  if (!summary.error.empty()) {
    fmt::print(stderr, "refsdig: {}\n", summary.error);
    return kExitFailure;
  }
  MapfileBeside(options.outDir);
  // A fatal stop hides the message of an interruption. Its count takes in files with overwritten
  // content, since they too were written in full: 5 complete, 2 overwritten and 1 partly
  // overwritten are given as 8.
  if (!summary.fatal.empty())
    fmt::print(stderr,
               "refsdig: {}; recovery stopped there; the {} files written whole before it are "
               "listed in {}\n",
               summary.fatal, summary.complete + summary.overwritten + summary.partlyOverwritten,
               kRecoveredListName);
  else if (summary.interrupted)
    fmt::print(stderr, "refsdig: stopped; the files written so far are listed in {}\n",
               kRecoveredListName);
  if (summary.overwritten + summary.partlyOverwritten != 0)
    fmt::print(stderr,
               "refsdig: warning: {} deleted files have blocks that live files now use; their "
               "content there is "
               "not theirs (status \"overwritten\" or \"partly overwritten\")\n",
               summary.overwritten + summary.partlyOverwritten);
  if (!summary.warning.empty()) fmt::print(stderr, "refsdig: warning: {}\n", summary.warning);
  if (summary.partlyUnreadable != 0)
    fmt::print(stderr,
               "refsdig: warning: {} files have bytes that could not be read from the image; "
               "they were written as zeros (status \"partly unreadable\", ranges in {})\n",
               summary.partlyUnreadable, kRecoveredListName);
  // On lines of its own, so that no layout cuts a word of it in two.
  constexpr std::string_view kSummary =
      "recovered {} of {} files ({}) into {}: "
      "{} complete, {} short, {} overwritten, {} partly overwritten, {} partly unreadable, "
      "{} failed\n";
  // Goes to stdout, apart from the warnings on stderr, and is printed after a fatal or interrupted
  // recovery too.
  fmt::print(kSummary, summary.files, summary.selected, FormatBytes(summary.bytes), options.outDir,
             summary.complete, summary.incomplete, summary.overwritten, summary.partlyOverwritten,
             summary.partlyUnreadable, summary.failed);
  // Files not kept were read in this run: of 10 files with 7 kept, 3 were read from the image.
  if (summary.resumed)
    fmt::print("resumed: {} of them kept as an earlier run wrote them, {} read from the image\n",
               summary.kept, summary.files - summary.kept);
  // The result is not tested here: a failed write leaves the stream's error flag set, and
  // RunRefsdig checks that flag after the command.
  std::fflush(stdout);
  // The order of these tests is the precedence of the statuses. A stopped recovery with 3 failed
  // files reports the interruption, and kExitIncomplete is left for runs where no file failed but
  // some came out short, overwritten or partly unreadable.
  if (!summary.fatal.empty()) return kExitFailure;
  if (outcome->interrupted || summary.interrupted) return kExitInterrupted;
  if (summary.failed != 0) return kExitFailure;
  if (outcome->incomplete || summary.incomplete + summary.overwritten + summary.partlyOverwritten +
                                     summary.partlyUnreadable !=
                                 0)
    return kExitIncomplete;
  return kExitSuccess;
}

}  // namespace

// CLI11 keeps references to the option fields and writes them when parsing, after this function
// has returned. The shared pointer held by the runner keeps them alive until then.
Runner SetUpRecover(CLI::App& app) {
  auto options = std::make_shared<RecoverOptions>();
  CLI::App* command = app.add_subcommand(
      "recover",
      "copy the files found into OUTDIR/<partition>/<path>, with OUTDIR/recovered.jsonl");
  AddImageOptionsTo(*command, options->image);
  // Positional words are filled in the order they are added, so OUTDIR must come before FILE. It
  // is not marked required because --resume can supply it; RunRecover makes that check.
  command->add_option("OUTDIR", options->outDir,
                      "where to write; made if missing, nothing in it is overwritten");
  command->add_option("--resume", options->resume,
                      "go on with the stopped or failed recovery in this OUTDIR, with the options "
                      "it was made with: what it wrote whole is kept, not read again");
  command->add_option("FILE", options->file,
                      "only this file: its identifier (as ls shows it) or its path from the root");
  command->add_option(
      "--subtree", options->subtree,
      "only this directory (identifier or path from the root) and what lies below it");
  CLI::Option* deleted =
      command->add_flag("-d,--deleted", options->deletedOnly, "deleted files only");
  CLI::Option* live =
      command->add_flag("-u,--live", options->liveOnly, "live (undeleted) files only");
  // CLI11 applies an exclusion both ways, and the conflict fails the parse before any runner is
  // called.
  deleted->excludes(live);
  CLI::Option* all = command->add_flag("--all-versions", options->allVersions,
                                       "also every earlier version of each file the metadata still "
                                       "records, as name;vK.ext beside it");
  // PositiveNumber refuses 0, so a number that reaches RunRecover is at least 1.
  CLI::Option* version =
      command
          ->add_option("--version", options->version,
                       "with FILE: only its version K (as `refsdig versions` numbers them)")
          ->check(CLI::PositiveNumber);
  // FILE, --subtree, -d, -u and --version are checked together once OUTDIR
  // is known: with --resume, FILE is the first word after IMAGE.
  version->excludes(all);
  // The -1 tells RunRefsdig that this command was not the one given, and it tries the next runner;
  // a result of 0 or more ends its loop.
  return [options, command]() -> int { return command->parsed() ? RunRecover(*options) : -1; };
}

}  // namespace refsdig::host
