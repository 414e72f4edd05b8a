// The commands a forensic user reaches for first, on a writer disk: `ls DIR`,
// the long listing, `stat`, recovery of a subtree or of one file, a bodyfile
// after a mount point and -V. The quick search's JSON listing, checked
// against the manifest elsewhere, is what each of them must agree with.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "host/base/filetime.h"
#include "tests/host/recovered_list.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::RunTool;
using test::ToolRun;
using test::WriterDisk;
using Json = nlohmann::json;

// Empty fields are kept, so a line with n separators gives n + 1 fields: "a||b" gives "a", "" and
// "b". Tests that index a column rely on this.
std::vector<std::string> Fields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t at; (at = line.find(separator, start)) != std::string::npos; start = at + 1)
    fields.push_back(line.substr(start, at - start));
  fields.push_back(line.substr(start));
  return fields;
}

std::string TimeShown(std::uint64_t filetime) {
  return filetime == 0 ? "-" : FiletimeToIso8601(filetime);
}

// The disk is built once and shared by the tests of the suite, so none may change it; the listing
// and the scratch directory belong to one test, since gtest makes a new fixture object for each.
// entries_ is the reference the other commands are held against.
class CommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { disk_ = test::WriteDisk(mk::DemoPreset()).release(); }
  static void TearDownTestSuite() {
    delete disk_;
    disk_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(disk_);
    // Lists the whole volume and keeps its entries by path. A second entry with the same path
    // would replace the first, so tests that compare counts need distinct paths on this disk. A
    // fatal failure here keeps gtest from running the test body.
    const ToolRun run = Run({"ls", "--format", "json"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const Json& line : run.JsonLines())
      if (line["type"] != "partition" && line["type"] != "summary")
        entries_[line["path"].get<std::string>()] = line;
    ASSERT_FALSE(entries_.empty());
  }

  // Runs `command IMAGE -o OFFSET args...` on the disk's first volume.
  ToolRun Run(std::vector<std::string> args, const std::string& command = "") {
    // With no command given, the first argument is the command and is not repeated: {"ls", "-r"}
    // runs as ls IMAGE -o OFFSET -r. With one given, args are passed on whole.
    std::vector<std::string> full = {command.empty() ? args.front() : command, disk_->Image(), "-o",
                                     disk_->Offset(0)};
    full.insert(full.end(), args.begin() + (command.empty() ? 1 : 0), args.end());
    return RunTool(full, scratch_.Path());
  }
  // The listed entries whose path lies below `directory`.
  std::set<std::string> Below(const std::string& directory, bool directChildrenOnly) const {
    std::set<std::string> paths;
    const std::int64_t id = entries_.at(directory)["id"];
    for (const auto& [path, entry] : entries_) {
      // The added slash keeps a sibling such as /Documents2 from counting as being below
      // /Documents, and leaves out the directory itself.
      if (!path.starts_with(directory + "/")) continue;
      // Direct children are told by their parent identifier, not by counting slashes in the path.
      if (!directChildrenOnly || entry["parent"] == id) paths.insert(path);
    }
    return paths;
  }
  // Null for a path that was not written as a live item, deleted ones included, so callers must
  // test the result. It points into the shared manifest and lives as long as disk_.
  const mk::ManifestItem* Written(const std::string& path) const {
    for (const mk::ManifestItem& item : disk_->manifest.volumes[0].items)
      if (item.path == path && item.existence == mk::Existence::kLive) return &item;
    return nullptr;
  }

  static WriterDisk* disk_;
  test::TempDir scratch_;
  std::map<std::string, Json> entries_;
};

WriterDisk* CommandsTest::disk_ = nullptr;

TEST_F(CommandsTest, LsListsOneDirectoryByPathOrIdentifier) {
  std::size_t directories = 0;
  for (const auto& [path, entry] : entries_) {
    if (entry["type"] != "directory") continue;
    ++directories;
    SCOPED_TRACE(path);
    const std::string id = std::to_string(entry["id"].get<std::int64_t>());
    // Text, without -r: the directory's own entries, by name.
    for (const std::string& which : {path, id}) {
      // The directory is named once by path and once by identifier, and both must give the same
      // entries. Deleted entries count too, as Below takes in all that the JSON listing holds.
      const ToolRun run = Run({"ls", which});
      ASSERT_EQ(run.status, 0) << run.err;
      std::set<std::string> shown;
      for (const std::string& line : run.Lines())
        shown.insert(path + "/" + Fields(line, '\t').at(1));
      EXPECT_EQ(shown, Below(path, true)) << which;
    }
    // JSON, and text with -r -p: everything below it, with full paths.
    const ToolRun json = Run({"ls", id, "--format", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    std::set<std::string> listed;
    for (const Json& line : json.JsonLines())
      if (line["type"] != "partition" && line["type"] != "summary")
        listed.insert(line["path"].get<std::string>());
    EXPECT_EQ(listed, Below(path, false));
    const ToolRun deep = Run({"ls", path, "-r", "-p"});
    std::set<std::string> deepPaths;
    for (const std::string& line : deep.Lines()) deepPaths.insert("/" + Fields(line, '\t').at(1));
    EXPECT_EQ(deepPaths, Below(path, false));
  }
  EXPECT_GT(directories, 3u);

  const std::string file = std::find_if(entries_.begin(), entries_.end(), [](const auto& e) {
                             return e.second["type"] == "file";
                           })->first;
  struct Case {
    std::string which;
    int status;
    const char* says;
  };
  // Status 1 is for an argument that is understood but names no directory to list, and 2 for one
  // that cannot be read at all: Documents has no leading slash and is no number.
  const Case cases[] = {
      {file, 1, "is a file"},
      {"/no/such/dir", 1, "not found"},
      {"0x7fffffff", 1, "not found"},
      {"Documents", 2, "neither an identifier nor a path"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Run({"ls", c.which});
    EXPECT_EQ(run.status, c.status) << c.which << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.which << ": " << run.err;
  }
}

TEST_F(CommandsTest, LongListingShowsTimesSizeAttributesAndState) {
  const ToolRun run = Run({"ls", "-r", "-p", "-l"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.Lines().size(), entries_.size());
  std::set<std::string> states;
  for (const std::string& line : run.Lines()) {
    const std::vector<std::string> fields = Fields(line, '\t');
    // Field 1 is the path, 2 to 5 are the modified, accessed, changed and created times in that
    // order, then come size, attributes and state. The count is fatal because the fields are
    // indexed below.
    ASSERT_EQ(fields.size(), 9u) << line;
    const Json& entry = entries_.at("/" + fields[1]);
    SCOPED_TRACE(line);
    EXPECT_EQ(fields[2], TimeShown(entry["modified"]));
    EXPECT_EQ(fields[3], TimeShown(entry["accessed"]));
    EXPECT_EQ(fields[4], TimeShown(entry["changed"]));
    EXPECT_EQ(fields[5], TimeShown(entry["created"]));
    EXPECT_EQ(fields[6], std::to_string(entry["size"].get<std::uint64_t>()));
    // 0x10 is the Windows directory attribute and 0x20 the archive one. Comparing the two truths
    // checks both ways: the letter must be there when the bit is set and absent when it is not.
    const std::uint16_t attributes = entry["attributes"];
    EXPECT_EQ(fields[7].size(), 5u);
    EXPECT_EQ(fields[7][3] == 'D', (attributes & 0x10) != 0);
    EXPECT_EQ(fields[7][4] == 'A', (attributes & 0x20) != 0);
    EXPECT_EQ(fields[8], entry["deleted"].get<bool>() ? "deleted" : "live");
    states.insert(fields[8]);
  }
  EXPECT_EQ(states, (std::set<std::string>{"live", "deleted"}));
}

TEST_F(CommandsTest, StatShowsPropertiesRunsAndByteRuns) {
  for (const auto& [path, entry] : entries_) {
    SCOPED_TRACE(path);
    const ToolRun run = Run({"stat", std::to_string(entry["id"].get<std::int64_t>())});
    ASSERT_EQ(run.status, 0) << run.err;
    // Keyed by the first 16 characters of a line with the padding included, so the names looked up
    // below must be padded to 16 as well.
    std::map<std::string, std::string> facts;
    std::vector<std::vector<std::string>> rows;  // the table lines under Runs and Byte runs
    for (const std::string& line : run.Lines()) {
      // Two leading spaces mark a table row, which is split on white space; any other line is a
      // fact and needs at least 16 characters, or substr(16) throws.
      if (line.starts_with("  ")) {
        std::vector<std::string> row;
        std::istringstream words(line);
        for (std::string word; words >> word;) row.push_back(word);
        rows.push_back(row);
      } else {
        facts[line.substr(0, 16)] = line.substr(16);
      }
    }
    EXPECT_EQ(facts["Path            "], path);
    EXPECT_EQ(facts["State           "], entry["deleted"].get<bool>() ? "deleted" : "live");
    // The space after the number matters: without it a size of 12 would also match 123.
    EXPECT_TRUE(facts["Size            "].starts_with(
        std::to_string(entry["size"].get<std::uint64_t>()) + " "));
    EXPECT_EQ(facts["Modified        "], TimeShown(entry["modified"]));
    EXPECT_EQ(facts["Created         "], TimeShown(entry["created"]));
    if (entry["type"] == "directory") {
      EXPECT_EQ(facts["Entries         "], std::to_string(Below(path, true).size()));
      continue;
    }
    // The runs, then the byte runs, as the JSON listing places them.
    std::vector<std::vector<std::string>> expected;
    // Two columns for a run and three for a byte run, in one list, so the comparison also fixes
    // that the runs are printed before the byte runs.
    for (const Json& r : entry["runs"])
      expected.push_back(
          {std::to_string(r[0].get<std::int64_t>()), std::to_string(r[1].get<std::uint64_t>())});
    for (const Json& b : entry["byte_runs"])
      expected.push_back({std::to_string(b["file_offset"].get<std::uint64_t>()),
                          std::to_string(b["img_offset"].get<std::uint64_t>()),
                          std::to_string(b["len"].get<std::uint64_t>())});
    std::vector<std::vector<std::string>> shown;
    // Rows that do not begin with a digit, such as column headings, are dropped. The cast is
    // needed because isdigit is undefined for negative char values.
    for (const auto& row : rows)
      if (!row.empty() && std::isdigit(static_cast<unsigned char>(row[0][0]))) shown.push_back(row);
    EXPECT_EQ(shown, expected);
  }
}

TEST_F(CommandsTest, RecoversOneSubtreeOrOneFile) {
  const std::string subtree = "/Documents";
  ASSERT_TRUE(entries_.count(subtree));
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> paths;
  };
  std::set<std::string> files;
  for (const std::string& path : Below(subtree, false))
    if (entries_.at(path)["type"] == "file") files.insert(path);
  const std::string one = *files.begin();
  const Case cases[] = {
      {{"--subtree", subtree}, files},
      {{"--subtree", std::to_string(entries_.at(subtree)["id"].get<std::int64_t>())}, files},
      {{one}, {one}},
      {{std::to_string(entries_.at(one)["id"].get<std::int64_t>())}, {one}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path out = scratch_ / ("out" + std::to_string(++n));
    std::vector<std::string> args = {"recover", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = Run(args);
    SCOPED_TRACE(c.args.front());
    ASSERT_EQ(run.status, 0) << run.err;
    std::set<std::string> recovered;
    const test::RecoveredList list = test::ReadRecoveredList(out);
    EXPECT_TRUE(list.whole && list.summary);
    for (const Json& line : list.files) {
      const std::string path = line["path"];
      recovered.insert(path);
      // Under the folders a whole recovery makes, with the bytes written.
      EXPECT_EQ(line["output"], "1" + path);
      // Hashes are compared for live items alone; for a deleted file Written gives null, as its
      // blocks may have been used again.
      if (const mk::ManifestItem* written = Written(path)) {
        EXPECT_EQ(line["sha256"], written->sha256) << path;
      }
    }
    EXPECT_EQ(recovered, c.paths);
    // The directory is walked as well as the list read: a file written but not listed, or listed
    // but not written, makes the sets differ. Only the list itself is left out.
    std::set<std::string> onDisk;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(out))
      if (e.is_regular_file() && e.path().filename() != "recovered.jsonl")
        onDisk.insert("/" + fs::relative(e.path(), out / "1").generic_string());
    EXPECT_EQ(onDisk, c.paths);
  }

  // A directory needs --subtree. Without it the command fails with a message that names the
  // option, and it must do so without leaving an output directory behind.
  const fs::path refused = scratch_ / "refused";
  const ToolRun directory = Run({"recover", refused.string(), subtree});
  EXPECT_EQ(directory.status, 1);
  EXPECT_NE(directory.err.find("--subtree"), std::string::npos) << directory.err;
  EXPECT_FALSE(fs::exists(refused));
  EXPECT_EQ(Run({"recover", refused.string(), one, "-d"}).status, 2);
  EXPECT_EQ(Run({"recover", refused.string(), "--subtree", "/none"}).status, 1);
}

// `cat` and `stat` say of each file what a recovery says of it: a deleted
// file whose blocks a live file now uses, some or all, is "partly
// overwritten" or "overwritten". `cat` still writes the bytes the recovery
// wrote, warns and exits 3; the other files it writes quietly.
TEST_F(CommandsTest, CatAndStatSayWhatARecoverySaysOfOverwrittenFiles) {
  const fs::path out = scratch_ / "whole";
  const ToolRun recover = Run({"recover", out.string()});
  ASSERT_EQ(recover.status, 3) << recover.err;
  const test::RecoveredList list = test::ReadRecoveredList(out);
  ASSERT_TRUE(list.whole && list.summary);
  std::set<std::string> statuses;
  for (const Json& line : list.files) {
    const std::string path = line["path"];
    const std::string status = line["status"];
    statuses.insert(status);
    SCOPED_TRACE(path + ": " + status);
    const bool overwritten = status == "overwritten" || status == "partly overwritten";
    ASSERT_TRUE(overwritten || status == "complete");
    const std::string id = std::to_string(line["id"].get<std::int64_t>());

    const ToolRun cat = Run({"cat", id});
    EXPECT_EQ(cat.status, overwritten ? 3 : 0) << cat.err;
    // The bytes must match the recovered file even when it is overwritten: the warning goes to the
    // error output and leaves the content unchanged.
    EXPECT_EQ(cat.out, test::Slurp(out / line["output"].get<std::string>()));
    if (overwritten) {
      EXPECT_NE(cat.err.find("warning: " + path + " is " + status + ": "), std::string::npos)
          << cat.err;
    } else {
      EXPECT_EQ(cat.err, "");
    }

    const ToolRun stat = Run({"stat", id});
    ASSERT_EQ(stat.status, 0) << stat.err;
    const std::vector<std::string> lines = stat.Lines();
    const auto state = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.starts_with("State "); });
    ASSERT_NE(state, lines.end());
    const auto content = std::find_if(
        lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Content "); });
    if (overwritten) {
      // Beside the state, which stays what the listings call it.
      ASSERT_EQ(content, state + 1);
      EXPECT_TRUE(content->starts_with("Content         " + status + ": ")) << *content;
      EXPECT_EQ(*state, "State           deleted");
    } else if (content != lines.end()) {
      ADD_FAILURE() << "said of a complete file: " << *content;
    }
  }
  // Makes sure that the branches for overwritten files were run.
  EXPECT_TRUE(statuses.count("partly overwritten"));
}

TEST_F(CommandsTest, BodyfileAfterAMountPoint) {
  const ToolRun plain = Run({"ls", "--format", "bodyfile"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  struct Case {
    std::string mount;
    std::string prefix;
  };
  // A slash at the end of the mount point is dropped, because each path already begins with one:
  // "C:/" and "/a" give "C:/a", and "/" becomes an empty prefix. A bar separates bodyfile fields,
  // so one in the mount point is written as \x7c.
  const Case cases[] = {{"C:", "C:"},
                        {"C:/", "C:"},
                        {"/", ""},
                        {"/mnt/evidence/", "/mnt/evidence"},
                        {"a|b", "a\\x7cb"}};
  for (const Case& c : cases) {
    const ToolRun run = Run({"ls", "-m", c.mount});
    ASSERT_EQ(run.status, 0) << c.mount << ": " << run.err;
    const std::vector<std::string> lines = run.Lines();
    const std::vector<std::string> plainLines = plain.Lines();
    ASSERT_EQ(lines.size(), plainLines.size()) << c.mount;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Only the name in field 1 may change; the other fields must equal those of the plain
      // listing, line by line.
      std::vector<std::string> expected = Fields(plainLines[i], '|');
      expected[1] = c.prefix + expected[1];
      EXPECT_EQ(Fields(lines[i], '|'), expected) << c.mount;
    }
  }
  // -m asks for a bodyfile by itself, so another format contradicts it and is a usage error, while
  // naming bodyfile as well is accepted.
  EXPECT_EQ(Run({"ls", "-m", "C:", "--format", "json"}).status, 2);
  EXPECT_EQ(Run({"ls", "-m", "C:", "--format", "bodyfile"}).status, 0);
}

TEST_F(CommandsTest, VersionFromTheProgramAndEachCommand) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-V"}, {"--version"}, {"ls", "-V"}, {"stat", "-V"}, {"recover", "-V"}}) {
    // Called without the fixture's Run, which would add an image and an offset; -V must work with
    // neither.
    const ToolRun run = RunTool(args, scratch_.Path());
    EXPECT_EQ(run.status, 0) << args.front();
    EXPECT_EQ(run.out, "refsdig " REFSDIG_VERSION "\n") << args.front();
  }
}

}  // namespace
}  // namespace refsdig::host
