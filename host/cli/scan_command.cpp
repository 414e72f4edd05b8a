// `refsdig scan IMAGE`: the complete search over the whole image and the
// partitions it found, best first.
#include <fmt/format.h>

#include <filesystem>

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
  std::string save;    // keep the search's results in this file
  std::string resume;  // the same, going on from the journal of a scan stopped
  // The file the results go to, either way.
  [[nodiscard]] const std::string& Target() const { return resume.empty() ? save : resume; }
};

// Keeps the whole outcome in the file asked for, for the commands' --scan,
// under the stamp taken before the scan (taken now when there was none);
// false, said on stderr, when it cannot.
bool SaveOutcome(const ScanOptions& options, ImageSource& image, std::optional<ImageStamp> stamp,
                 const SearchOutcome& outcome) {
  std::string problem;
  if (!stamp) stamp = StampImage(image, problem);
  if (!stamp) {
    fmt::print(stderr, "refsdig: the scan was not saved: {} of {}\n", problem, options.image.image);
    return false;
  }
  if (!WriteScanFile(options.Target(), SaveScan(*stamp, options.image.image, outcome), problem)) {
    fmt::print(stderr, "refsdig: the scan was not saved: {}\n", problem);
    return false;
  }
  return true;
}

// How a scan stopped with a journal goes on.
std::string ResumeHint(const ScanOptions& options, const ScanJournal& journal) {
  if (journal.FeedsKept() == 0) return "no range was scanned";
  return fmt::format(
      "the {} ranges scanned are kept in {}, and `refsdig scan {} --resume {}` goes on from them",
      journal.FeedsKept(), journal.Path(), options.image.image, options.Target());
}

// The journal a scan to be saved keeps: a new one, or the one it goes on
// from; none, said on stderr, when it cannot be had, with `refused` set
// when the scan must not run. None without a word where the image cannot
// be stamped and nothing is resumed: the saving says so at the end.
std::optional<ScanJournal> OpenJournal(const ScanOptions& options, ImageSource& image,
                                       std::optional<ImageStamp>& stamp, bool& refused) {
  std::string problem;
  stamp = StampImage(image, problem);
  const std::string path = ScanJournal::PathFor(options.Target());
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  // One left by a scan stopped before its first range holds nothing.
  const bool holdsNothing = exists && std::filesystem::is_regular_file(path, error) &&
                            std::filesystem::file_size(path, error) == 0;
  refused = true;
  if (options.resume.empty()) {
    if (exists && !holdsNothing) {
      fmt::print(stderr,
                 "refsdig: {} holds a stopped scan: `refsdig scan {} --resume {}` goes on from it "
                 "(remove it to begin again)\n",
                 path, options.image.image, options.Target());
      return std::nullopt;
    }
    if (!stamp) {
      refused = false;
      return std::nullopt;
    }
    ScanJournal journal(path, *stamp);
    if (!journal.Create()) {
      fmt::print(stderr, "refsdig: the scan was not saved: {}\n", journal.Problem());
      return std::nullopt;
    }
    refused = false;
    return journal;
  }
  if (!stamp) {
    fmt::print(stderr, "refsdig: the scan cannot be resumed: {} of {}\n", problem,
               options.image.image);
    return std::nullopt;
  }
  if (!exists) {
    fmt::print(stderr, "refsdig: there is no stopped scan to resume: {} does not exist\n", path);
    return std::nullopt;
  }
  std::optional<ScanJournal> journal = ScanJournal::Resume(path, *stamp, problem);
  if (!journal) {
    fmt::print(stderr, "refsdig: the journal {} {}\n", path, problem);
    return std::nullopt;
  }
  if (journal->DroppedBytes() != 0)
    fmt::print(stderr,
               "refsdig: note: the last {} bytes of {} are a record cut short when the scan "
               "stopped; its range is scanned again\n",
               journal->DroppedBytes(), path);
  refused = false;
  return journal;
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
  const bool saving = !options.Target().empty();
  asked.versions = saving;
  std::optional<ImageStamp> stamp;
  bool refused = false;
  std::optional<ScanJournal> journal =
      saving ? OpenJournal(options, *image, stamp, refused) : std::nullopt;
  if (refused) return kExitFailure;
  TerminalProgress progress(options.image.Progress());
  std::optional<SearchOutcome> outcome =
      SearchAsAsked(asked, *image, progress, saving, journal ? &*journal : nullptr);
  if (!outcome) {
    // A scan that ran to its end and found nothing leaves nothing to go on
    // from.
    if (journal && journal->Done()) journal->Remove();
    return kExitFailure;
  }
  if (options.format == "json") {
    // The partitions only, whether or not the items were kept for a save:
    // `ls --scan FILE --format json` lists those.
    ListOptions list;
    list.interrupted = outcome->interrupted;
    list.partitionsOnly = true;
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
  if (journal && !journal->Problem().empty()) {
    // A journal that cannot be written keeps nothing of what is read next,
    // so the scan stopped there.
    fmt::print(stderr, "refsdig: the scan stopped: {}; nothing was saved in {}; {}\n",
               journal->Problem(), options.Target(), ResumeHint(options, *journal));
    return kExitFailure;
  }
  if (outcome->interrupted) {
    if (saving)
      fmt::print(stderr, "refsdig: the scan was stopped: nothing was saved in {}{}\n",
                 options.Target(), journal ? "; " + ResumeHint(options, *journal) : "");
    return kExitInterrupted;
  }
  if (outcome->partitions.empty()) {
    fmt::print(stderr, "refsdig: the complete search found no ReFS partition in {}\n",
               options.image.image);
    if (journal && journal->Done()) journal->Remove();
    return kExitFailure;
  }
  if (saving && !SaveOutcome(options, *image, stamp, *outcome)) {
    if (journal)
      fmt::print(stderr,
                 "refsdig: the scan is kept in {}: `refsdig scan {} --resume {}` saves it "
                 "without reading the ranges scanned again\n",
                 journal->Path(), options.image.image, options.Target());
    return kExitFailure;
  }
  if (journal) journal->Remove();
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
  command
      ->add_option("--resume", options->resume,
                   "go on from the journal a stopped scan --save FILE left beside FILE, reading "
                   "only the ranges it had not scanned, and save into FILE")
      ->type_name("FILE")
      ->excludes("--save");
  return [options, command]() -> int { return command->parsed() ? RunScan(*options) : -1; };
}

}  // namespace refsdig::host
