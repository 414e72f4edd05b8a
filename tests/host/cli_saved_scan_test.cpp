// A scan saved by `scan --save` and taken by the commands with --scan: the
// same output as the complete search it saved, byte for byte; and a file
// cut, changed or made for another image refused before any output.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "host/session/saved_scan.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"
#include "tools/sha256.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::RunTool;
using test::ToolRun;

using Bytes = std::vector<std::uint8_t>;

Bytes ReadBytes(const fs::path& path) {
  const std::string text = test::Slurp(path);
  return {text.begin(), text.end()};
}

// The trailing digest made right again for bytes changed on purpose, so
// that what is refused is the change, not the digest.
void Reseal(Bytes& bytes) {
  mk::Sha256 sha;
  sha.Update(std::span<const std::uint8_t>(bytes).first(bytes.size() - kSavedScanDigestBytes));
  const auto digest = sha.Finish();
  std::copy(digest.begin(), digest.end(), bytes.end() - kSavedScanDigestBytes);
}

class SavedScanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    disk_ = test::WriteDisk(mk::DemoPreset()).release();
    if (!disk_) return;
    const fs::path saved = disk_->dir / "demo.scan";
    const ToolRun run =
        RunTool({"scan", disk_->Image(), "--save", saved.string(), "-q"}, disk_->dir.Path());
    if (run.status != 0) ADD_FAILURE() << run.err;
    scan_ = new std::string(saved.string());
  }
  static void TearDownTestSuite() {
    delete disk_;
    disk_ = nullptr;
    delete scan_;
    scan_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(disk_ && scan_ && fs::exists(*scan_)); }
  ToolRun Run(const std::vector<std::string>& args) { return RunTool(args, scratch_.Path()); }

  static test::WriterDisk* disk_;
  static std::string* scan_;
  test::TempDir scratch_;
};

test::WriterDisk* SavedScanTest::disk_ = nullptr;
std::string* SavedScanTest::scan_ = nullptr;

// Over both volumes: listings in every format but DFXML (which records the
// command line), an item of each state, a version of a file and the
// versions themselves, the damage report.
TEST_F(SavedScanTest, EveryCommandSaysWhatTheCompleteSearchSays) {
  const std::vector<std::vector<std::string>> cases = {
      {"ls", "-r", "-l"},
      {"ls", "--format", "json", "--versions"},
      {"ls", "--format", "bodyfile", "-d"},
      {"ls", "-r", "--damage", "--versions"},
      {"ls", "/Documents", "-p"},
      {"stat", "/Documents/letter.odt"},
      {"stat", "/Old Projects/todo.txt"},
      {"cat", "/Documents/notes.txt"},
      {"cat", "/Documents/letter.odt", "--version", "1"},
      {"versions", "/Documents/letter.odt"},
      {"versions", "--format", "json", "/Documents/letter.odt"},
      {"cat", "/no such file"},
  };
  for (const std::vector<std::string>& command : cases) {
    std::vector<std::string> complete = {command[0], disk_->Image(), "-q", "--complete"};
    complete.insert(complete.end(), command.begin() + 1, command.end());
    std::vector<std::string> saved = complete;
    saved[3] = "--scan";
    saved.insert(saved.begin() + 4, *scan_);
    const ToolRun searched = Run(complete);
    const ToolRun taken = Run(saved);
    const std::string what = ::testing::PrintToString(command);
    EXPECT_EQ(taken.status, searched.status) << what << taken.err;
    EXPECT_EQ(taken.out, searched.out) << what;
    EXPECT_EQ(taken.err, searched.err) << what;
    const bool missing = command[1] == "/no such file";
    EXPECT_EQ(taken.out.empty(), missing) << what;
  }
}

// Into the same folder name, so that even the summary line is the same.
TEST_F(SavedScanTest, RecoveryFromTheSavedScanWritesWhatTheCompleteSearchWrites) {
  const fs::path out = scratch_ / "recovered";
  const ToolRun searched = Run({"recover", disk_->Image(), out.string(), "--complete", "-q"});
  ASSERT_EQ(searched.status, 3) << searched.err;  // a deleted file partly overwritten
  const std::string searchedList = test::Slurp(out / "recovered.jsonl");
  fs::rename(out, scratch_ / "searched");
  const ToolRun taken = Run({"recover", disk_->Image(), out.string(), "--scan", *scan_, "-q"});
  EXPECT_EQ(taken.status, searched.status) << taken.err;
  EXPECT_EQ(taken.out, searched.out);
  EXPECT_EQ(taken.err, searched.err);
  EXPECT_FALSE(searchedList.empty());
  EXPECT_EQ(test::Slurp(out / "recovered.jsonl"), searchedList);
}

// A scan of an image that failed to read in places keeps those ranges: a
// listing from it names them and says it could not read everything, as the
// listing of a complete search over the failing image does.
TEST_F(SavedScanTest, TheRangesTheScanCouldNotReadAreSavedWithIt) {
  const std::string bad = std::to_string(9 << 20) + ":4096";
  const fs::path saved = scratch_ / "failing.scan";
  const ToolRun scan =
      test::RunWithSeams({"--fail-reads", bad},
                         {"scan", disk_->Image(), "--save", saved.string(), "-q"}, scratch_.Path());
  ASSERT_EQ(scan.status, 3) << scan.err;
  const ToolRun searched =
      test::RunWithSeams({"--fail-reads", bad},
                         {"ls", disk_->Image(), "--complete", "--damage", "-q"}, scratch_.Path());
  const ToolRun taken = Run({"ls", disk_->Image(), "--scan", saved.string(), "--damage", "-q"});
  EXPECT_NE(searched.out.find("4096 bytes at byte 9437184"), std::string::npos) << searched.out;
  EXPECT_EQ(taken.out, searched.out);
  EXPECT_EQ(taken.status, searched.status) << taken.err;
}

// What was loaded saves again to the same bytes: nothing of the file is
// dropped or changed on the way in.
TEST_F(SavedScanTest, ALoadedScanSavesToTheSameBytes) {
  const Bytes bytes = ReadBytes(*scan_);
  std::string problem;
  const std::optional<SavedScan> loaded = LoadScan(bytes, problem);
  ASSERT_TRUE(loaded) << problem;
  EXPECT_EQ(loaded->outcome.partitions.size(), 2u);
  EXPECT_EQ(loaded->imagePath, disk_->Image());
  const std::string again = SaveScan(loaded->stamp, loaded->imagePath, loaded->outcome);
  EXPECT_TRUE(again == std::string(bytes.begin(), bytes.end()));
}

// Each file is refused with its reason, and nothing of it reaches stdout.
TEST_F(SavedScanTest, ACutOrChangedFileIsRefused) {
  const Bytes whole = ReadBytes(*scan_);
  ASSERT_GT(whole.size(), 4096u);
  // Where the notes' count lies: after the magic, the version, the size,
  // the two digests, the image's path and the sector-size note, the flag
  // and the failed reads.
  const std::size_t pathAt = 4 + 4 + 8 + 32 + 32;
  std::uint32_t pathLength = 0;
  std::memcpy(&pathLength, whole.data() + pathAt, 4);
  const std::size_t noteAt = pathAt + 4 + pathLength;
  std::uint32_t noteLength = 0;
  std::memcpy(&noteLength, whole.data() + noteAt, 4);
  const std::size_t notesCountAt = noteAt + 4 + noteLength + 1 + 8;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* said;
  };
  const auto cut = [](std::size_t keep) { return [keep](Bytes& bytes) { bytes.resize(keep); }; };
  const std::vector<Case> cases = {
      {"empty", cut(0), "is not a saved scan"},
      {"inside the magic", cut(3), "is not a saved scan"},
      {"after the version", cut(8), "is cut short"},
      {"inside the header", cut(60), "checksum does not match"},
      {"half-way", cut(whole.size() / 2), "checksum does not match"},
      {"one byte short", cut(whole.size() - 1), "checksum does not match"},
      {"a byte more", [](Bytes& bytes) { bytes.push_back(0); }, "checksum does not match"},
      {"the image's size flipped", [](Bytes& bytes) { bytes[9] ^= 0x40; },
       "checksum does not match"},
      {"a digest of the image flipped", [](Bytes& bytes) { bytes[20] ^= 1; },
       "checksum does not match"},
      {"the last byte flipped", [](Bytes& bytes) { bytes.back() ^= 1; }, "checksum does not match"},
      {"another magic", [](Bytes& bytes) { bytes[0] ^= 1; }, "is not a saved scan"},
      {"a later version",
       [](Bytes& bytes) {
         bytes[4] = kSavedScanVersion + 1;
         Reseal(bytes);
       },
       "is a saved scan of form 3, and this refsdig reads form 2 only"},
      {"a count beyond the file",
       [notesCountAt](Bytes& bytes) {
         const std::uint64_t huge = std::uint64_t{1} << 40;
         std::memcpy(bytes.data() + notesCountAt, &huge, sizeof huge);
         Reseal(bytes);
       },
       "holds what no saved scan holds"},
      {"a flag that is neither 0 nor 1",
       [notesCountAt](Bytes& bytes) {
         bytes[notesCountAt - 9] = 2;
         Reseal(bytes);
       },
       "holds what no saved scan holds"},
      {"the digest's bytes dropped", cut(whole.size() - kSavedScanDigestBytes),
       "checksum does not match"},
  };
  for (const Case& c : cases) {
    Bytes bytes = whole;
    c.change(bytes);
    const fs::path path = scratch_ / "changed.scan";
    test::WriteFile(path, bytes);
    const ToolRun run = Run({"ls", disk_->Image(), "--scan", path.string(), "-q"});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_TRUE(run.out.empty()) << c.name << ": " << run.out;
    EXPECT_EQ(run.err.rfind("refsdig: the saved scan " + path.string() + " ", 0), 0u)
        << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << c.name << ": " << run.err;
  }
}

// Another image, or this one changed where the stamp looks, is refused
// with what differs; the same bytes elsewhere are the same image.
TEST_F(SavedScanTest, ASavedScanIsTakenForItsOwnImageOnly) {
  const std::uint64_t size = fs::file_size(disk_->image);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string said;  // empty: taken
  };
  const auto flip = [](std::uint64_t at) {
    return [at](const fs::path& path) {
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(at));
      const char byte = static_cast<char>(file.get() ^ 0x20);
      file.seekp(static_cast<std::streamoff>(at));
      file.put(byte);
    };
  };
  const std::vector<Case> cases = {
      {"a copy", [](const fs::path&) {}, ""},
      {"a byte of its first MiB changed", flip(100), "differs in its first MiB"},
      {"a byte of its last MiB changed", flip(size - 1), "differs in its last MiB"},
      {"longer", [size](const fs::path& path) { fs::resize_file(path, size + 512); },
       "has " + std::to_string(size + 512) + " bytes"},
  };
  for (const Case& c : cases) {
    const fs::path copy = scratch_ / "copy.img";
    fs::remove(copy);
    fs::copy_file(disk_->image, copy);
    c.change(copy);
    const ToolRun run =
        Run({"stat", copy.string(), "/Documents/notes.txt", "--scan", *scan_, "-q"});
    if (c.said.empty()) {
      EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
      EXPECT_NE(run.out.find("notes.txt"), std::string::npos) << c.name;
      continue;
    }
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_TRUE(run.out.empty()) << c.name;
    EXPECT_NE(run.err.find(copy.string() + " is not the image the saved scan " + *scan_ +
                           " was made from: it " + c.said),
              std::string::npos)
        << c.name << ": " << run.err;
  }
}

// --partition N takes partition N of the saved whole-disk search: its
// lines of the whole listing, no other; one the search did not find is
// refused.
TEST_F(SavedScanTest, APartitionIsTakenFromTheSavedSearch) {
  const ToolRun whole = Run({"ls", disk_->Image(), "--scan", *scan_, "--format", "json", "-q"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const ToolRun second =
      Run({"ls", disk_->Image(), "--scan", *scan_, "--partition", "2", "--format", "json", "-q"});
  ASSERT_EQ(second.status, 0) << second.err;
  std::vector<std::string> expected;
  for (const nlohmann::json& line : whole.JsonLines())
    if (line["type"] != "summary" && line["partition"] == 2) expected.push_back(line.dump());
  std::vector<std::string> taken;
  for (const nlohmann::json& line : second.JsonLines())
    if (line["type"] != "summary") taken.push_back(line.dump());
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(taken, expected);
  const ToolRun missing = Run({"stat", disk_->Image(), "/", "--scan", *scan_, "--partition", "3"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("there is no partition 3: the search found 2"), std::string::npos)
      << missing.err;
}

// A scan stopped before its end, or a file that cannot be written, leaves
// nothing under the name asked for, and says so.
TEST_F(SavedScanTest, WhatCannotBeSavedWholeIsNotSaved) {
  const fs::path stoppedAt = scratch_ / "stopped.scan";
  const ToolRun stopped = test::RunWithSeams(
      {"--stop-after-steps", "2"}, {"scan", disk_->Image(), "--save", stoppedAt.string(), "-q"},
      scratch_.Path());
  EXPECT_EQ(stopped.status, 130) << stopped.err;
  EXPECT_NE(stopped.err.find("the scan was stopped: nothing was saved in " + stoppedAt.string()),
            std::string::npos)
      << stopped.err;
  EXPECT_FALSE(fs::exists(stoppedAt));
  const fs::path nowhere = scratch_ / "no such folder" / "x.scan";
  const ToolRun unwritable = Run({"scan", disk_->Image(), "--save", nowhere.string(), "-q"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_NE(unwritable.err.find("the scan was not saved: " + nowhere.string()), std::string::npos)
      << unwritable.err;
  EXPECT_FALSE(fs::exists(nowhere.parent_path()));
  // A scan that ran to its end and found nothing has nothing to go on from.
  const fs::path zeros = scratch_ / "zeros.img";
  { std::ofstream made(zeros); }
  fs::resize_file(zeros, 8 << 20);
  const fs::path empty = scratch_ / "zeros.scan";
  const ToolRun nothing = Run({"scan", zeros.string(), "--save", empty.string(), "-q"});
  EXPECT_EQ(nothing.status, 1) << nothing.err;
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_FALSE(fs::exists(empty.string() + ".journal"));
}

}  // namespace
}  // namespace refsdig::host
