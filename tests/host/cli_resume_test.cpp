// `recover --resume OUTDIR` through the program on the demo disk: a recovery
// cut by Ctrl-C, by SIGKILL or by a full target, perhaps damaged afterwards
// (a torn last line, a file changed, a half-written file, lines without
// their digests) and perhaps cut again while resuming, is resumed until it
// ends. OUTDIR then holds what one uninterrupted recovery leaves: the same
// files under the same names with the same bytes and times, and the same
// list, line for line, but for the summary's "resumed" and "kept". The run
// that finishes keeps every file an earlier run wrote whole and reads none
// of their data from the image.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "tests/host/recovered_list.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"
#include "tools/sha256.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::ToolRun;
using Json = nlohmann::json;

constexpr std::uint64_t kSector = 512;

std::string ShaOf(const std::string& bytes) {
  return mk::Sha256Hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::vector<std::string> TextLines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What a recovery left in OUTDIR, as two recoveries are compared: every file
// and folder with its bytes and modification time (the partition folders,
// and $OrphanFiles, whose times no recovery sets, by name only), and the
// list's lines with the
// summary's "resumed" and "kept" left out.
struct Left {
  std::map<std::string, std::string> entries;
  std::vector<Json> lines;
  bool operator==(const Left&) const = default;
};

// What a failure prints of it.
void PrintTo(const Left& left, std::ostream* out) {
  for (const auto& [path, what] : left.entries) *out << "\n  " << path << ": " << what;
  for (const Json& line : left.lines) *out << "\n  " << line.dump();
}

Left LeftIn(const fs::path& out) {
  Left left;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) {
    const fs::path relative = fs::relative(entry.path(), out);
    if (relative == "recovered.jsonl") continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) {
      left.entries[relative] = "gone";
      continue;
    }
    const std::string mtime = fmt::format("{}.{:09}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (S_ISDIR(st.st_mode))
      left.entries[relative] = std::distance(relative.begin(), relative.end()) == 1 ||
                                       relative.filename() == "$OrphanFiles"
                                   ? "folder"
                                   : "folder " + mtime;
    else if (S_ISREG(st.st_mode))
      left.entries[relative] =
          fmt::format("file {} {} {}", st.st_size, ShaOf(test::Slurp(entry.path())), mtime);
    else
      left.entries[relative] = "other";
  }
  for (const std::string& text : TextLines(out / "recovered.jsonl")) {
    Json line = Json::parse(text, nullptr, false);
    if (line.is_object() && line["type"] == "summary") {
      line.erase("resumed");
      line.erase("kept");
    }
    left.lines.push_back(std::move(line));
  }
  return left;
}

// The outputs a resume must keep: those with a line that names a whole
// file (not stopped or failed) whose bytes on disk are as the line says.
std::set<std::string> KeepableIn(const fs::path& out) {
  std::set<std::string> keepable;
  for (const std::string& text : TextLines(out / "recovered.jsonl")) {
    const Json line = Json::parse(text, nullptr, false);
    if (!line.is_object() || line.value("type", "") != "file" || !line["output"].is_string())
      continue;
    const std::string status = line["status"];
    if (status == "stopped" || status == "failed") continue;
    const fs::path file = out / line["output"].get<std::string>();
    if (!fs::is_regular_file(fs::symlink_status(file))) continue;
    const std::string bytes = test::Slurp(file);
    if (bytes.size() != line["written"].get<std::uint64_t>()) continue;
    if (line.contains("sha256") && line["sha256"] != ShaOf(bytes)) continue;
    keepable.insert(line["output"].get<std::string>());
  }
  return keepable;
}

// Each sector of the image that holds data of a file whose output is
// `kept` and of no other file: what a resume that keeps them must not read.
std::set<std::uint64_t> SectorsOnlyOf(const std::set<std::string>& kept,
                                      const std::vector<Json>& wholeLines,
                                      const std::vector<Json>& listing) {
  std::map<std::pair<int, std::int64_t>, const Json*> runs;
  for (const Json& entry : listing)
    if (entry["type"] == "file") runs[{entry["partition"], entry["id"]}] = &entry["byte_runs"];
  std::set<std::uint64_t> only;
  std::set<std::uint64_t> others;
  for (const Json& line : wholeLines) {
    if (line["type"] != "file") continue;
    const auto found = runs.find({line["partition"], line["id"]});
    if (found == runs.end()) continue;
    const bool isKept = line["output"].is_string() && kept.count(line["output"]) != 0;
    for (const Json& run : *found->second) {
      const std::uint64_t start = run["img_offset"];
      const std::uint64_t end = start + run["len"].get<std::uint64_t>();
      if (isKept) {
        for (std::uint64_t s = (start + kSector - 1) / kSector; (s + 1) * kSector <= end; ++s)
          only.insert(s);
      } else {
        for (std::uint64_t s = start / kSector; s * kSector < end; ++s) others.insert(s);
      }
    }
  }
  for (const std::uint64_t s : others) only.erase(s);
  return only;
}

class ResumeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    disk_ = test::WriteDisk(mk::DemoPreset()).release();
    if (!disk_) return;
    const fs::path saved = disk_->dir / "demo.scan";
    test::RunTool({"scan", disk_->Image(), "--save", saved.string(), "-q"}, disk_->dir.Path());
    scan_ = new std::string(saved.string());
  }
  static void TearDownTestSuite() {
    delete disk_;
    disk_ = nullptr;
    delete scan_;
    scan_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(disk_ && scan_ && fs::exists(*scan_)); }

  static ToolRun Run(const std::vector<std::string>& args,
                     const std::vector<std::string>& seams = {},
                     const test::RunLimits& limits = {}) {
    if (seams.empty())
      return test::RunProgram(REFSDIG_TOOL_PATH, args, disk_->dir.Path(), {}, limits);
    return test::RunWithSeams(seams, args, disk_->dir.Path());
  }
  // The options of a mode: the volume at its offset, the complete search,
  // the saved scan; and at the offset every version of each file, or one
  // directory.
  static std::vector<std::string> Where(const std::string& mode) {
    if (mode == "complete") return {"--complete"};
    if (mode == "scan") return {"--scan", *scan_};
    if (mode == "versions") return {"-o", disk_->Offset(0), "--all-versions"};
    if (mode == "subtree") return {"-o", disk_->Offset(0), "--subtree", "/Documents"};
    return {"-o", disk_->Offset(0)};
  }
  static std::vector<std::string> Recover(const fs::path& out, const std::string& mode) {
    std::vector<std::string> args = {"recover", disk_->Image(), out.string(), "-q"};
    const std::vector<std::string> where = Where(mode);
    args.insert(args.end(), where.begin(), where.end());
    return args;
  }
  static std::vector<std::string> Resume(const fs::path& out, const std::string& mode) {
    std::vector<std::string> args = {"recover", disk_->Image(), "--resume", out.string(), "-q"};
    const std::vector<std::string> where = Where(mode);
    args.insert(args.end(), where.begin(), where.end());
    return args;
  }
  // One uninterrupted recovery in each mode, made once.
  struct Whole {
    fs::path out;
    ToolRun run;
    Left left;
    std::vector<Json> listing;  // ls --format json of the same search
  };
  static const Whole& WholeRecovery(const std::string& mode) {
    static std::map<std::string, Whole> made;
    if (!made.count(mode)) {
      Whole& whole = made[mode];
      whole.out = disk_->dir / ("whole-" + mode);
      whole.run = Run(Recover(whole.out, mode));
      whole.left = LeftIn(whole.out);
      std::vector<std::string> ls = {"ls", disk_->Image(), "--format", "json", "-q"};
      // (A subtree or the versions are of the same search.)
      const std::vector<std::string> where =
          Where(mode == "subtree" || mode == "versions" ? "offset" : mode);
      ls.insert(ls.end(), where.begin(), where.end());
      whole.listing = Run(ls).JsonLines();
    }
    return made.at(mode);
  }

  static test::WriterDisk* disk_;
  static std::string* scan_;
};

test::WriterDisk* ResumeTest::disk_ = nullptr;
std::string* ResumeTest::scan_ = nullptr;

// After a cut, before resuming: what a kill or a user may have done to OUTDIR.
using Damage = std::function<void(const fs::path& out, const std::vector<Json>& wholeLines)>;

void TearTheLastLine(const fs::path& out, const std::vector<Json>&) {
  // A kill in the middle of writing a line leaves no summary and half a line.
  std::vector<std::string> lines = TextLines(out / "recovered.jsonl");
  ASSERT_GE(lines.size(), 3u);
  const std::string torn = lines[lines.size() - 2].substr(0, 40);
  lines.pop_back();
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  WriteText(out / "recovered.jsonl", text + torn);
}

void ChangeTwoKeptFiles(const fs::path& out, const std::vector<Json>&) {
  const test::RecoveredList list = test::ReadRecoveredList(out);
  ASSERT_GE(list.files.size(), 6u);
  // One byte flipped, the size kept; and one cut short.
  const fs::path flipped = out / list.files[2]["output"].get<std::string>();
  std::string bytes = test::Slurp(flipped);
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] ^= 1;
  WriteText(flipped, bytes);
  fs::resize_file(out / list.files[5]["output"].get<std::string>(), 1);
}

void LeaveAHalfWrittenFile(const fs::path& out, const std::vector<Json>& wholeLines) {
  // Where a file system makes no unnamed files, a kill leaves the file being
  // written under its name, without its line: the first file not listed.
  const std::size_t listed = test::ReadRecoveredList(out).files.size();
  ASSERT_LT(listed + 1, wholeLines.size());
  const Json& next = wholeLines[listed + 1];  // after the header line
  ASSERT_TRUE(next["output"].is_string());
  ASSERT_GT(next["written"].get<std::uint64_t>(), 2u);
  WriteText(out / next["output"].get<std::string>(), "ha");
}

void CutTheLastFile(const fs::path& out, const std::vector<Json>&) {
  // As a Ctrl-C in the middle of a file leaves it: kept as far as it got,
  // and its line says so.
  std::vector<std::string> lines = TextLines(out / "recovered.jsonl");
  std::size_t last = lines.size();
  while (last > 0 && !lines[last - 1].starts_with(R"({"type":"file")")) --last;
  ASSERT_GT(last, 0u);
  nlohmann::ordered_json line = nlohmann::ordered_json::parse(lines[last - 1]);
  const fs::path file = out / line["output"].get<std::string>();
  std::string bytes = test::Slurp(file);
  ASSERT_GT(bytes.size(), 1u);
  bytes.resize(bytes.size() / 2);
  WriteText(file, bytes);
  line["written"] = bytes.size();
  line["sha256"] = ShaOf(bytes);
  line["status"] = "stopped";
  lines[last - 1] = line.dump();
  std::string text;
  for (const std::string& kept : lines) text += kept + "\n";
  WriteText(out / "recovered.jsonl", text);
}

void DropTheDigests(const fs::path& out, const std::vector<Json>&) {
  // As a list from before lines carried a digest.
  std::string text;
  for (const std::string& raw : TextLines(out / "recovered.jsonl")) {
    nlohmann::ordered_json line = nlohmann::ordered_json::parse(raw);
    if (line["type"] == "file") line.erase("sha256");
    text += line.dump() + "\n";
  }
  WriteText(out / "recovered.jsonl", text);
}

TEST_F(ResumeTest, AResumedRecoveryEndsAsAnUninterruptedOne) {
  struct Case {
    const char* name;
    const char* mode;                        // as Where takes it
    std::vector<std::string> cut;            // the driver's seam that cuts the first run
    std::optional<std::uint64_t> sizeLimit;  // or a full target: bytes a file may reach
    int cutStatus;
    Damage damage;
    std::vector<std::string> cutAgain;  // a seam that cuts a first resume too
  };
  const Case cases[] = {
      {"Ctrl-C after 10 files", "offset", {"--stop-after-files", "10"}, {}, 130, nullptr, {}},
      {"SIGKILL among the writes", "offset", {"--kill-after-writes", "62"}, {}, 137, nullptr, {}},
      {"a full target: a file reaches the size limit", "offset", {}, 512 << 10, 1, nullptr, {}},
      {"a torn last line", "offset", {"--stop-after-files", "12"}, {}, 130, TearTheLastLine, {}},
      {"kept files changed since",
       "offset",
       {"--stop-after-files", "10"},
       {},
       130,
       ChangeTwoKeptFiles,
       {}},
      {"a half-written file without its line",
       "offset",
       {"--stop-after-files", "10"},
       {},
       130,
       LeaveAHalfWrittenFile,
       {}},
      {"a file cut by Ctrl-C", "offset", {"--stop-after-files", "10"}, {}, 130, CutTheLastFile, {}},
      {"lines without their digests",
       "offset",
       {"--stop-after-files", "10"},
       {},
       130,
       DropTheDigests,
       {}},
      {"Ctrl-C again among the kept files",
       "offset",
       {"--stop-after-files", "20"},
       {},
       130,
       nullptr,
       {"--stop-after-files", "5"}},
      {"SIGKILL while resuming",
       "offset",
       {"--stop-after-files", "10"},
       {},
       130,
       nullptr,
       {"--kill-after-writes", "30"}},
      {"nothing cut", "offset", {}, {}, 3, nullptr, {}},
      {"the complete search, Ctrl-C",
       "complete",
       {"--stop-after-files", "30"},
       {},
       130,
       nullptr,
       {}},
      {"a saved scan, Ctrl-C", "scan", {"--stop-after-files", "30"}, {}, 130, nullptr, {}},
      {"every version, Ctrl-C", "versions", {"--stop-after-files", "30"}, {}, 130, nullptr, {}},
      {"a subtree, Ctrl-C", "subtree", {"--stop-after-files", "4"}, {}, 130, nullptr, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Whole& whole = WholeRecovery(c.mode);
    ASSERT_NE(whole.run.status, 130) << whole.run.err;
    const fs::path out = disk_->dir / ("resumed" + std::to_string(++n));
    const ToolRun cut = Run(Recover(out, c.mode), c.cut, {.fileSizeLimit = c.sizeLimit});
    ASSERT_EQ(cut.status, c.cutStatus) << cut.err;
    if (c.damage) c.damage(out, whole.left.lines);
    if (!c.cutAgain.empty()) {
      const std::set<std::string> before = KeepableIn(out);
      const ToolRun again = Run(Resume(out, c.mode), c.cutAgain);
      EXPECT_NE(again.status, 0) << again.err;
      EXPECT_TRUE(test::ReadRecoveredList(out).whole);
      // Nothing an earlier run wrote whole is lost to the resume cut short,
      // wherever it was cut.
      const std::set<std::string> after = KeepableIn(out);
      EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()))
          << before.size() << " kept before, " << after.size() << " after";
    }
    const std::set<std::string> keepable = KeepableIn(out);
    const fs::path log = disk_->dir / ("reads" + std::to_string(n));
    const ToolRun resumed = Run(Resume(out, c.mode), {"--log-reads", log.string()});
    EXPECT_EQ(resumed.status, whole.run.status) << resumed.err;
    // The same summary on stdout, which names the folder, and how many were kept.
    std::string said = resumed.out;
    const std::size_t at = said.find(out.string());
    ASSERT_NE(at, std::string::npos) << said;
    said.replace(at, out.string().size(), whole.out.string());
    EXPECT_EQ(said.substr(0, said.find('\n') + 1), whole.run.out);
    EXPECT_NE(said.find(fmt::format("resumed: {} of them kept", keepable.size())),
              std::string::npos)
        << said;
    const test::RecoveredList list = test::ReadRecoveredList(out);
    ASSERT_TRUE(list.summary);
    EXPECT_EQ((*list.summary)["resumed"], true);
    EXPECT_EQ((*list.summary)["kept"], keepable.size());
    EXPECT_EQ(LeftIn(out), whole.left);
    // Their searches read the whole disk (every version is the complete
    // search's), the kept files' data too.
    if (std::string(c.mode) == "complete" || std::string(c.mode) == "versions") continue;
    const std::set<std::uint64_t> untouchable =
        SectorsOnlyOf(keepable, whole.left.lines, whole.listing);
    EXPECT_EQ(untouchable.empty(), keepable.empty());
    std::size_t reads = 0;
    for (const std::string& read : TextLines(log)) {
      std::istringstream fields(read);
      std::uint64_t offset = 0;
      std::uint64_t length = 0;
      fields >> offset >> length;
      ++reads;
      const auto first = untouchable.lower_bound(offset / kSector);
      EXPECT_TRUE(first == untouchable.end() || *first * kSector >= offset + length)
          << "read " << read << " takes in sector " << *first << " of a kept file";
    }
    EXPECT_GT(reads, 0u);
  }
}

TEST_F(ResumeTest, ARecoveryOfAnotherImageOrSelectionIsLeftAsItWas) {
  const fs::path out = disk_->dir / "refused";
  ASSERT_EQ(Run(Recover(out, "offset"), {"--stop-after-files", "10"}).status, 130);
  const std::string list = test::Slurp(out / "recovered.jsonl");
  const std::unique_ptr<test::WriterDisk> other = test::WriteDisk(mk::HistoryPreset());
  ASSERT_TRUE(other);
  const fs::path headless = disk_->dir / "headless";
  fs::create_directories(headless);
  WriteText(headless / "recovered.jsonl", list.substr(list.find('\n') + 1));
  // Of what a stopped quick search found.
  const fs::path partial = disk_->dir / "partial";
  ASSERT_EQ(Run(Recover(partial, "offset"), {"--stop-after-steps", "10"}).status, 130);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    fs::path outDir;
    int status;
    const char* says;
    std::vector<std::string> seams{};
  };
  const std::string o = disk_->Offset(0);
  const Case cases[] = {
      {"deleted files only",
       {"recover", disk_->Image(), "--resume", out, "-o", o, "-d"},
       out,
       1,
       "another selection of files (66 files; these options select "},
      {"one subtree",
       {"recover", disk_->Image(), "--resume", out, "-o", o, "--subtree", "/Photos"},
       out,
       1,
       "another selection"},
      {"the other volume",
       {"recover", disk_->Image(), "--resume", out, "-o", "266240"},
       out,
       1,
       "another image, or of another volume in it"},
      {"another image",
       {"recover", other->Image(), "--resume", out, "-o", o},
       out,
       1,
       "another image ("},
      {"a list that does not say what it is of",
       {"recover", disk_->Image(), "--resume", headless, "-o", o},
       headless,
       1,
       "does not say which image"},
      {"no recovery there",
       {"recover", disk_->Image(), "--resume", disk_->dir / "none", "-o", o},
       {},
       1,
       "holds no recovery to resume"},
      {"a new recovery into it", {"recover", disk_->Image(), out, "-o", o}, out, 1, "--resume"},
      {"a recovery of a stopped search",
       {"recover", disk_->Image(), "--resume", partial, "-o", o},
       partial,
       1,
       "its search was stopped"},
      {"a resume whose search is stopped",
       {"recover", disk_->Image(), "--resume", out, "-o", o},
       out,
       130,
       "left as it was",
       {"--stop-after-steps", "10"}},
      {"OUTDIR twice",
       {"recover", disk_->Image(), out, "/readme.txt", "--resume", out, "-o", o},
       out,
       2,
       "OUTDIR once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.outDir.empty() ? "" : test::Slurp(c.outDir / "recovered.jsonl");
    const ToolRun run = Run(c.args, c.seams);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    if (!c.outDir.empty()) {
      EXPECT_EQ(test::Slurp(c.outDir / "recovered.jsonl"), before);
    }
  }
  EXPECT_FALSE(fs::exists(disk_->dir / "none"));
}

}  // namespace
}  // namespace refsdig::host
