// `refsdig scan IMAGE`: the complete search over the whole image and the
// partitions it found, best first.
#include <fmt/format.h>

#include "host/base/text_escape.h"
#include "host/cli/command_line.h"
#include "host/cli/exit_code.h"
#include "host/session/saved_scan.h"
#include "refsdig/partition_info.h"

namespace refsdig::host {
namespace {

struct ScanOptions {
  ImageOptions image;
  std::string format = "text";
  std::string save;  // keep the search's results in this file
};

// Keeps the whole outcome in `path` for the commands' --scan; false, said
// on stderr, when it cannot.
bool SaveOutcome(const ScanOptions& options, ImageSource& image, const SearchOutcome& outcome) {
  if (outcome.interrupted) {
    fmt::print(stderr, "refsdig: the scan was stopped: nothing was saved in {}\n", options.save);
    return false;
  }
  std::string problem;
  const std::optional<ImageStamp> stamp = StampImage(image, problem);
  if (!stamp) {
    fmt::print(stderr, "refsdig: the scan was not saved: {} of {}\n", problem, options.image.image);
    return false;
  }
  if (!WriteScanFile(options.save, SaveScan(*stamp, options.image.image, outcome), problem)) {
    fmt::print(stderr, "refsdig: the scan was not saved: {}\n", problem);
    return false;
  }
  return true;
}

std::string SourceText(const PartitionListing& partition) {
  std::string text;
  if (partition.sourceFlags & CReFSSearchedPartitionInfo::kFromBootSector) text += "boot sector";
  if (partition.sourceFlags & CReFSSearchedPartitionInfo::kConfirmedByBlocks)
    text += text.empty() ? "blocks" : "+blocks";
  if (text.empty()) text = "-";
  if (partition.adopted) text += ", adopted";
  return text;
}

int RunScan(const ScanOptions& options) {
  std::unique_ptr<ImageSource> image = OpenOrComplain(options.image.image);
  if (!image) return kExitFailure;
  ImageOptions asked = options.image;
  asked.complete = true;
  // What is saved is what the other commands take from the search: every
  // item and every version of it.
  const bool saving = !options.save.empty();
  asked.versions = saving;
  TerminalProgress progress(options.image.Progress());
  std::optional<SearchOutcome> outcome = SearchAsAsked(asked, *image, progress, saving);
  if (!outcome) return kExitFailure;
  if (options.format == "json") {
    ListOptions list;
    list.interrupted = outcome->interrupted;
    WriteJsonLines(stdout, outcome->partitions, list);
  } else {
    // The score is the search's rating of each partition; the order is its
    // ranking, which is not by score.
    fmt::print("# {}\n", outcome->sectorSizeNote);
    fmt::print(
        "# best first, as the search ranks them: a volume it adopted, then by files and "
        "directories "
        "found\n");
    fmt::print("{:>3}  {:>14}  {:>12}  {:>10}  {:>10}  {:>5}  {:>7}  {:>7}  {:<22}  {}\n", "#",
               "first sector", "sectors", "size", "blocks", "score", "files", "dirs", "found from",
               "label");
    for (const PartitionListing& p : outcome->partitions)
      fmt::print("{:>3}  {:>14}  {:>12}  {:>10}  {:>10}  {:>5}  {:>7}  {:>7}  {:<22}  {}\n",
                 p.number, p.firstSector, p.sizeSectors,
                 FormatBytes(p.sizeSectors * p.bytesPerSector), p.blockCount, p.score, p.files,
                 p.directories, SourceText(p),
                 p.label ? "\"" + EscapeForText(*p.label, "\"") + "\"" : "-");
    if (outcome->partitions.empty()) fmt::print("no ReFS partition found\n");
  }
  if (outcome->interrupted) {
    if (saving) SaveOutcome(options, *image, *outcome);
    return kExitInterrupted;
  }
  if (outcome->partitions.empty()) {
    fmt::print(stderr, "refsdig: the complete search found no ReFS partition in {}\n",
               options.image.image);
    return kExitFailure;
  }
  if (saving && !SaveOutcome(options, *image, *outcome)) return kExitFailure;
  return kExitSuccess;
}

}  // namespace

Runner SetUpScan(CLI::App& app) {
  auto options = std::make_shared<ScanOptions>();
  CLI::App* command = app.add_subcommand(
      "scan", "complete search of the whole image: the partitions found, ranked");
  AddImageOptionsTo(*command, options->image,
                    {.offset = false, .complete = false, .partition = false});
  command->add_option("--format", options->format, "text or json (partition lines only)")
      ->check(CLI::IsMember({"text", "json"}));
  command
      ->add_option("--save", options->save,
                   "keep the search's results, every item and version included, in FILE, for "
                   "ls, stat, cat, recover and versions --scan FILE")
      ->type_name("FILE");
  return [options, command]() -> int { return command->parsed() ? RunScan(*options) : -1; };
}

}  // namespace refsdig::host
