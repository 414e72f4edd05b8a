// `refsdig recover IMAGE OUTDIR`: copies the files found out of the image.
#include <fmt/format.h>

#include "host/command_line.h"
#include "host/exit_code.h"
#include "host/recovery.h"
#include "host/stop_request.h"

namespace refsdig::host {
namespace {

// Runs one subcommand in two steps. SetUpRecover binds the command line to a shared options object
// and hands back a runner; once parsing is done, that runner calls RunRecover, which opens the
// image, searches it, copies what was found and turns the summary into messages and an exit code.
// Warnings and errors go to stderr, the closing totals to stdout.
struct RecoverOptions {
  ImageOptions image;
  std::string outDir;
  bool deletedOnly = false;
  bool liveOnly = false;
};

int RunRecover(const RecoverOptions& options) {
  std::unique_ptr<ImageSource> image = OpenOrComplain(options.image.image);
  if (!image) return kExitFailure;
  TerminalProgress progress(options.image.quiet);
  std::optional<SearchOutcome> outcome = SearchAsAsked(options.image, *image, progress, true);
  if (!outcome) return kExitFailure;
  // Both flags cannot be set here, since the parser refuses them together; with neither, every
  // file is taken.
  const Only only = options.deletedOnly ? Only::kDeleted : options.liveOnly ? Only::kLive : Only::kAll;
  // What a stopped search found is still recovered; Ctrl-C now stops the
  // copying.
  if (outcome->interrupted) ResumeAfterStop();
  const RecoverySummary summary = Recover(*image, outcome->partitions, options.outDir, only, outcome->interrupted);
  // Recovery never began, so there are no totals to print.
  if (!summary.error.empty()) {
    fmt::print(stderr, "refsdig: {}\n", summary.error);
    return kExitFailure;
  }
  // A fatal write error is reported in place of a stop when both happened.
  if (!summary.fatal.empty())
    fmt::print(stderr, "refsdig: {}; recovery stopped there; the {} files written whole before it are listed in {}\n",
               summary.fatal, summary.complete + summary.overwritten + summary.partlyOverwritten,
               kRecoveredListName);
  else if (summary.interrupted)
    fmt::print(stderr, "refsdig: stopped; the files written so far are listed in {}\n", kRecoveredListName);
  if (summary.overwritten + summary.partlyOverwritten != 0)
    fmt::print(stderr,
               "refsdig: warning: {} deleted files have blocks that live files now use; their content there is "
               "not theirs (status \"overwritten\" or \"partly overwritten\")\n",
               summary.overwritten + summary.partlyOverwritten);
  fmt::print("recovered {} files ({}) into {}: {} complete, {} short, {} overwritten, {} partly overwritten, {} "
             "failed\n",
             summary.files, FormatBytes(summary.bytes), options.outDir, summary.complete, summary.incomplete,
             summary.overwritten, summary.partlyOverwritten, summary.failed);
  std::fflush(stdout);
  // The order ranks the outcomes: a run that was stopped with 2 failed files and 5 short ones
  // returns kExitInterrupted; without the stop, kExitFailure; with only the short ones,
  // kExitIncomplete. A search cut short counts as interrupted even if the copying ran to its end.
  if (!summary.fatal.empty()) return kExitFailure;
  if (outcome->interrupted || summary.interrupted) return kExitInterrupted;
  if (summary.failed != 0) return kExitFailure;
  if (summary.incomplete + summary.overwritten + summary.partlyOverwritten != 0) return kExitIncomplete;
  return kExitSuccess;
}

}  // namespace

Runner SetUpRecover(CLI::App& app) {
  // Shared because the parser writes into these fields after this function has returned; the
  // runner's copy of the pointer keeps them alive.
  auto options = std::make_shared<RecoverOptions>();
  CLI::App* command = app.add_subcommand(
      "recover", "copy the files found into OUTDIR/<partition>/<path>, with OUTDIR/recovered.jsonl");
  AddImageOptionsTo(*command, options->image);
  command->add_option("OUTDIR", options->outDir, "where to write; made if missing, nothing in it is overwritten")
      ->required();
  CLI::Option* deleted = command->add_flag("-d,--deleted", options->deletedOnly, "deleted files only");
  CLI::Option* live = command->add_flag("-u,--live", options->liveOnly, "live (undeleted) files only");
  deleted->excludes(live);
  // -1 means another subcommand was chosen, so this runner did nothing.
  return [options, command]() -> int { return command->parsed() ? RunRecover(*options) : -1; };
}

}  // namespace refsdig::host
