// `refsdig demo [DIR]`: the image writer makes a sample disk (two volumes,
// nested folders, deleted and stale files); both searches list it;
// everything found is recovered and checked byte for byte against what the
// writer says it wrote.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/base/stop_request.h"
#include "host/base/text_escape.h"
#include "host/cli/command_line.h"
#include "host/cli/exit_code.h"
#include "host/recovery/recovery.h"
#include "tools/image_writer.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;

// Runs the whole tool against a disk whose content is known and reports whether it came back.
// RunDemo goes through the steps in order, each using what the one before left: a folder, the
// sample disk with its manifest, a quick listing of each volume, a complete search that yields the
// listings to recover from, the recovery, and the comparison. The manifest is the reference
// throughout, and the recovered files are judged by the hashes in the list the recovery wrote, not
// by reading them again. A stop request or a failed step ends the run early with its own exit
// code.
constexpr const char* kImageName = "demo.img";
constexpr const char* kRecoveryFolder = "recovered";

struct DemoOptions {
  // Empty asks for a new folder under the temporary one.
  std::string dir;
  bool quiet = false;
  ProgressForm progress = ProgressForm::kTerminal;
};

// Gives the folder to work in, or none after saying why. A folder the user names may exist and
// hold other things, just not an earlier demo.
std::optional<fs::path> PrepareFolder(const std::string& asked) {
  if (asked.empty()) {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable string; afterwards it
    // holds the name of the folder made.
    std::string pattern = (fs::temp_directory_path() / "refsdig-demo-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      fmt::print(stderr, "refsdig: cannot make a folder for the demo: {}\n", std::strerror(errno));
      return std::nullopt;
    }
    return fs::path(pattern);
  }
  // With an error code passed, a folder that already exists is no error, and a failure is reported
  // here instead of thrown.
  std::error_code error;
  fs::create_directories(asked, error);
  if (error) {
    fmt::print(stderr, "refsdig: {}: {}\n", asked, error.message());
    return std::nullopt;
  }
  // Never over an earlier run: the image and the recovery must be new.
  for (const char* name : {kImageName, kRecoveryFolder}) {
    // Either name alone is enough to refuse, so a run that stopped before its recovery also blocks
    // the folder.
    if (fs::exists(fs::path(asked) / name)) {
      fmt::print(stderr, "refsdig: {} already holds a demo ({}); give another folder\n", asked,
                 name);
      return std::nullopt;
    }
  }
  return fs::path(asked);
}

// Each file of the manifest adds one to files and one to exactly one of the other counts: 10 files
// may be 7 intact, 1 reused, 1 shortened and 1 missing.
struct Tally {
  std::uint64_t files = 0;
  std::uint64_t intact = 0;
  std::uint64_t reused = 0;     // deleted files whose blocks a newer file took: no longer theirs
  std::uint64_t shortened = 0;  // written only as far as the runs reached
  std::uint64_t wrong = 0;
  std::uint64_t missing = 0;
};

const char* ExistenceTitle(mk::Existence existence) {
  switch (existence) {
    case mk::Existence::kLive: return "live files";
    case mk::Existence::kDeletedInSlack: return "deleted files";
    case mk::Existence::kInDeletedDirectory: return "in deleted folders";
    case mk::Existence::kStaleCopyOnly: return "stale copies only";
  }
  // Reached only by a value without a case above; leaving out a default label lets the compiler
  // warn when an enumerator is added.
  return "other";
}

// What was recovered, by partition and path, from recovered.jsonl.
struct RecoveredFile {
  std::string sha256;
  std::string status;
  // Set once a manifest file was matched with this entry, so that two orphans of the same name and
  // content are not both answered by one recovered file.
  bool used = false;
};
using RecoveredByPlace = std::map<std::pair<int, std::string>, RecoveredFile>;

// Reads the list line by line into a map ordered by partition number and then by path.
// CompareWithManifest relies on that order to find the orphans of a partition next to each other.
// A list that cannot be opened gives an empty map, and every file then counts as missing.
RecoveredByPlace ReadRecovered(const fs::path& list) {
  RecoveredByPlace recovered;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a malformed line parses to a discarded value, which is not an
    // object and is skipped below.
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    // The summary line, and files that could not be written, carry no hash.
    if (!entry.is_object() || entry.value("type", "") != "file" || !entry.contains("sha256") ||
        !entry.at("sha256").is_string())
      continue;
    // A later line for the same partition and path replaces the earlier one.
    recovered[{entry.at("partition").get<int>(), entry.at("path").get<std::string>()}] =
        RecoveredFile{entry.at("sha256").get<std::string>(), entry.at("status").get<std::string>()};
  }
  return recovered;
}

void PrintDeleted(const PartitionListing& partition) {
  std::uint64_t shown = 0;
  partition.tree.Walk([&](std::size_t index) {
    // The orphan folder is ruled out by its index first, so ItemAt is not asked about it.
    if (index == FileTree::kOrphans || !partition.tree.ItemAt(index).IsDeleted()) return;
    const Item& item = partition.tree.ItemAt(index);
    fmt::print("       {} {}{}\n", item.IsDirectory() ? "d" : "r",
               EscapeForText(partition.tree.PathOf(index)),
               item.IsDirectory() ? "/" : fmt::format("  ({} bytes)", item.size));
    ++shown;
  });
  if (shown == 0) fmt::print("       (none)\n");
}

// 1. The sample disk and its manifest; none, after saying why, when the
// writer failed.
std::optional<mk::Manifest> WriteSampleDisk(const fs::path& imagePath) {
  // The writer's outcome tests false on failure and then carries the error; only past this check
  // may the manifest be dereferenced.
  mk::WriteOutcome written = mk::WriteImage(mk::DemoPreset(), imagePath);
  if (!written) {
    fmt::print(stderr, "refsdig: the image writer failed: {}\n", written.error);
    return std::nullopt;
  }
  const mk::Manifest& manifest = *written.manifest;
  std::uint64_t manifestFiles = 0;
  for (const mk::ManifestVolume& volume : manifest.volumes)
    for (const mk::ManifestItem& item : volume.items)
      manifestFiles += item.type == mk::ItemType::kFile;
  fmt::print(
      "1. The image writer made {} ({}): {} ReFS volumes, {} files, live, deleted and stale;\n"
      "   what it wrote is in {}.\n\n",
      kImageName, FormatBytes(manifest.image_bytes), manifest.volumes.size(), manifestFiles,
      mk::ManifestPathFor(imagePath).filename().string());
  // The reference above points into this same manifest, so the move has to come after its last
  // use.
  return std::move(written.manifest);
}

// 2. The quick search, volume by volume; false when the user stopped it.
bool ListEachVolume(ImageSource& image, const mk::Manifest& manifest, TerminalProgress& progress) {
  fmt::print("2. Quick search of each volume (refsdig ls {} -o SECTOR -r):\n", kImageName);
  for (const mk::ManifestVolume& volume : manifest.volumes) {
    const auto started = std::chrono::steady_clock::now();
    // The placement is in bytes while the manifest counts sectors: first sector 2048 with 512-byte
    // sectors gives byte 1048576. The 0 leaves the sector size to the image.
    SearchOutcome outcome =
        RunQuickListing(image, Placement{volume.first_sector * manifest.sector_size, 0}, progress);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A volume that cannot be listed is reported and passed over; the demo itself goes on, and the
    // later steps do not use this listing.
    if (!outcome.error.empty() || outcome.partitions.empty()) {
      fmt::print("   volume at sector {}: {}\n", volume.first_sector, outcome.error);
      continue;
    }
    const PartitionListing& partition = outcome.partitions.front();
    std::uint64_t deleted = 0;
    // IsDeleted adds 0 or 1, so this counts both files and folders.
    for (const Item& item : partition.tree.Items()) deleted += item.IsDeleted();
    fmt::print("   volume at sector {}, label {}: folders {}, files {}, deleted {} ({:.2f} s)\n",
               volume.first_sector,
               partition.label ? "\"" + EscapeForText(*partition.label) + "\"" : "none",
               partition.directories, partition.files, deleted, seconds);
    fmt::print("     deleted items it found:\n");
    PrintDeleted(partition);
    // Asked only after printing, so what a stopped search had found is still shown.
    if (StopRequested()) return false;
  }
  return true;
}

// 3. The complete search over the whole disk, then over each partition it
// found, searched again where it lies so that live items are told from
// deleted ones. The listings to recover from; none when the user stopped it.
std::optional<std::vector<PartitionListing>> SearchWholeDisk(ImageSource& image,
                                                             TerminalProgress& progress) {
  std::vector<PartitionListing> recoverFrom;
  fmt::print("\n3. Complete search of the whole disk (refsdig scan {}):\n", kImageName);
  const auto started = std::chrono::steady_clock::now();
  // The first pass builds no trees and takes every partition: it only finds, ranks and numbers
  // them.
  SearchOutcome ranked = RunCompleteListing(image, 0, false, std::nullopt, progress);
  if (!ranked.error.empty()) fmt::print("   {}\n", ranked.error);
  for (const PartitionListing& p : ranked.partitions)
    fmt::print("   partition {}: sector {}, {}, {} files and {} folders found, score {}\n",
               p.number, p.firstSector, FormatBytes(p.sizeSectors * p.bytesPerSector), p.files,
               p.directories, p.score);
  if (StopRequested()) return std::nullopt;
  fmt::print("   each searched again where it lies (refsdig ls {} --complete --partition N -r):\n",
             kImageName);
  for (const PartitionListing& p : ranked.partitions) {
    // The second pass names one partition by the number the first gave it and asks for its tree,
    // which the recovery needs.
    SearchOutcome again = RunCompleteListing(image, 0, true, p.number, progress);
    if (StopRequested()) return std::nullopt;
    // A partition dropped here is absent from the result, so the manifest files of its volume are
    // later counted as missing.
    if (again.partitions.empty()) {
      fmt::print("   partition {}: {}\n", p.number, again.error);
      continue;
    }
    std::uint64_t files = 0, deleted = 0;
    for (const Item& item : again.partitions.front().tree.Items()) {
      files += !item.IsDirectory();
      deleted += item.IsDeleted();
    }
    fmt::print("   partition {}: {} files, {} items deleted or stale\n", p.number, files, deleted);
    // The listing is moved out of the outcome, so this has to follow the counting above.
    recoverFrom.push_back(std::move(again.partitions.front()));
  }
  fmt::print("   ({:.2f} s)\n",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return recoverFrom;
}

// 4. Recovery of everything, live and deleted; the exit code to end with,
// or none to go on.
std::optional<int> RecoverEverything(ImageSource& image,
                                     const std::vector<PartitionListing>& recoverFrom,
                                     const fs::path& recoveryPath) {
  // The recovery writes its files and their list under recoveryPath; CheckAgainstManifest then
  // reads that list, so the two steps have to name the same folder.
  const RecoverySummary summary = Recover(image, recoverFrom, recoveryPath.string(), Only::kAll);
  if (!summary.error.empty()) {
    fmt::print(stderr, "refsdig: {}\n", summary.error);
    return kExitFailure;
  }
  fmt::print(
      "\n4. Recovered {} files ({}) into {}/: {} complete, {} short, {} overwritten by live files, "
      "{} failed;\n"
      "   each is listed in {}.\n",
      summary.files, FormatBytes(summary.bytes), kRecoveryFolder, summary.complete,
      summary.incomplete, summary.overwritten + summary.partlyOverwritten, summary.failed,
      kRecoveredListName);
  // The summary is printed first. Stopping here skips the comparison, which would count the files
  // not yet written as missing.
  if (summary.interrupted) return kExitInterrupted;
  return std::nullopt;
}

// How the recovered files compare with what the writer wrote.
struct Comparison {
  std::map<mk::Existence, Tally> tallies;
  std::vector<std::string> problems;  // live files that did not come back whole
};

// Matches each file of the manifest with a recovered one, first by partition and exact path, then
// among the orphans, and sorts it into a tally by how it existed on the disk. Folders are not
// compared. The used flags in recovered are changed on the way, so a map serves for one
// comparison.
Comparison CompareWithManifest(const mk::Manifest& manifest,
                               const std::vector<PartitionListing>& recoverFrom,
                               RecoveredByPlace& recovered) {
  Comparison out;
  for (const mk::ManifestVolume& volume : manifest.volumes) {
    // The manifest has no partition numbers, so the volume is matched by its byte offset in the
    // image. 0 stays when no listing begins there, and its files are then counted as missing.
    int number = 0;
    for (const PartitionListing& p : recoverFrom)
      if (p.geometry.imageOffset == volume.first_sector * manifest.sector_size) number = p.number;
    for (const mk::ManifestItem& item : volume.items) {
      if (item.type != mk::ItemType::kFile) continue;
      // The entry is made on first use, so only kinds of existence that occur in the manifest get
      // a line in the report.
      Tally& tally = out.tallies[item.existence];
      ++tally.files;
      auto found = recovered.find({number, item.path});
      // Found without its folder: under $OrphanFiles, by its name.
      if (found == recovered.end()) {
        const std::string orphans = std::string("/") + kOrphanDirectoryName + "/";
        // Walks the run of keys that share this partition and the orphan prefix, and ends at the
        // first key outside it. The name alone could belong to several files, so the hash has to
        // agree too. The loop does not end at a match: with several, the last one is taken.
        for (auto it = recovered.lower_bound({number, orphans});
             it != recovered.end() && it->first.first == number &&
             it->first.second.starts_with(orphans);
             ++it)
          if (!it->second.used && it->first.second.ends_with("/" + item.name) &&
              it->second.sha256 == item.sha256)
            found = it;
      }
      if (number == 0 || found == recovered.end()) {
        ++tally.missing;
        if (item.existence == mk::Existence::kLive)
          out.problems.push_back(item.path + " (not found)");
        continue;
      }
      found->second.used = true;
      // Equal hashes are not enough: the recovery must also have called the file complete.
      if (found->second.sha256 == item.sha256 && found->second.status == "complete") {
        ++tally.intact;
      } else if (item.data_reused) {
        // Comes before the split into wrong and short, because the manifest says a newer file took
        // these blocks and different content is expected.
        ++tally.reused;
      } else {
        // A mismatch in a file the recovery called complete is wrong; under any other status it
        // counts as short. Only wrong fails the demo for deleted files.
        ++(found->second.status == "complete" ? tally.wrong : tally.shortened);
        if (item.existence == mk::Existence::kLive)
          out.problems.push_back(fmt::format(
              "{} ({})", item.path, found->second.status == "complete" ? "differs" : "short"));
      }
    }
  }
  return out;
}

// 5. Byte for byte against the manifest; true when every live file came
// back intact and no recovered file differs.
bool CheckAgainstManifest(const mk::Manifest& manifest,
                          const std::vector<PartitionListing>& recoverFrom,
                          const fs::path& recoveryPath) {
  // Not const, because the comparison marks the entries it has used.
  RecoveredByPlace recovered = ReadRecovered(recoveryPath / kRecoveredListName);
  const Comparison comparison = CompareWithManifest(manifest, recoverFrom, recovered);
  fmt::print("\n5. Checked against the manifest:\n");
  for (const auto& [existence, tally] : comparison.tallies) {
    std::string line = fmt::format("   {:<20} {:>3} of {:>3} byte for byte",
                                   ExistenceTitle(existence), tally.intact, tally.files);
    if (tally.reused) line += fmt::format("; {} whose blocks a newer file took over", tally.reused);
    if (tally.shortened) line += fmt::format("; {} short", tally.shortened);
    if (tally.wrong) line += fmt::format("; {} DIFFERENT", tally.wrong);
    if (tally.missing) line += fmt::format("; {} not found", tally.missing);
    fmt::print("{}\n", line);
  }
  std::uint64_t wrong = 0;
  // Wrong is summed over every kind of existence, so one deleted file that differs fails the
  // check, while a deleted file that is missing or short does not. A live file fails it in all
  // three cases, through problems.
  for (const auto& [existence, tally] : comparison.tallies) wrong += tally.wrong;
  const bool good = comparison.problems.empty() && wrong == 0;
  if (good) {
    fmt::print(
        "\nEvery live file came back intact, and no recovered file differs from what was "
        "written.\n");
  } else {
    fmt::print("\nFAILED: not everything came back as it was written:\n");
    for (const std::string& problem : comparison.problems)
      fmt::print("   {}\n", EscapeForText(problem));
    if (wrong != 0) fmt::print("   {} recovered files differ from what was written\n", wrong);
  }
  return good;
}

// Runs the steps in order and maps their results to exit codes: 1 when a step or the final check
// fails, 130 when the user stopped the run.
int RunDemo(const DemoOptions& options) {
  const std::optional<fs::path> dir = PrepareFolder(options.dir);
  if (!dir) return kExitFailure;
  const fs::path imagePath = *dir / kImageName;
  fmt::print("refsdig demo in {}\n\n", dir->string());

  // The disk has to be written before OpenImage below, which reads it back from the file as it
  // would any other image.
  const std::optional<mk::Manifest> manifest = WriteSampleDisk(imagePath);
  if (!manifest) return kExitFailure;
  OpenedImage opened = OpenImage(imagePath.string());
  if (!opened.source) {
    fmt::print(stderr, "refsdig: {}\n", opened.error);
    return kExitFailure;
  }
  ImageSource& image = *opened.source;
  TerminalProgress progress(options.quiet ? ProgressForm::kNone : options.progress);

  if (!ListEachVolume(image, *manifest, progress)) return kExitInterrupted;
  const std::optional<std::vector<PartitionListing>> recoverFrom = SearchWholeDisk(image, progress);
  if (!recoverFrom) return kExitInterrupted;
  const fs::path recoveryPath = *dir / kRecoveryFolder;
  if (const std::optional<int> stop = RecoverEverything(image, *recoverFrom, recoveryPath))
    return *stop;
  const bool good = CheckAgainstManifest(*manifest, *recoverFrom, recoveryPath);
  // The folder is the user's to look through: nothing in it is removed.
  fmt::print(
      "\nThe disk, its manifest and the recovered files stay in {} for inspection; remove the "
      "folder "
      "when done.\n",
      dir->string());
  // When stdout is a file or a pipe its text may still be buffered; this pushes the report out
  // before the status is returned.
  std::fflush(stdout);
  return good ? kExitSuccess : kExitFailure;
}

}  // namespace

// The options are shared with the returned runner because the parser fills them after this
// function has ended.
Runner SetUpDemo(CLI::App& app) {
  auto options = std::make_shared<DemoOptions>();
  CLI::App* command = app.add_subcommand("demo",
                                         "write a sample disk with the image writer, search, list "
                                         "and recover it, and check the result");
  command->add_option("DIR", options->dir,
                      "where to write it (default: a new folder under the temporary one)");
  AddProgressOptionsTo(*command, options->quiet, options->progress);
  return [options, command]() -> int { return command->parsed() ? RunDemo(*options) : -1; };
}

}  // namespace refsdig::host
