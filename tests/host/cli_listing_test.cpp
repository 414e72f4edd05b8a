// `refsdig ls` and `info` on writer disks, checked against the manifest:
// every format, the filters, the exit codes, a stop in the middle, and names
// that would read as others on screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "host/base/filetime.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"

namespace refsdig::host {
namespace {

using test::RunTool;
using test::ToolRun;
using test::WriterDisk;
namespace mk = refsdig::mkimage;

// The quick search's JSON listing of volume v of `disk`, entries by path.
std::map<std::string, nlohmann::json> JsonEntries(const WriterDisk& disk, std::size_t v,
                                                  const test::TempDir& scratch,
                                                  nlohmann::json* partition = nullptr) {
  // No -r is given, yet the callers expect entries from below the root too: the json format lists
  // the whole tree by itself, unlike the text format.
  const ToolRun run =
      RunTool({"ls", disk.Image(), "-o", disk.Offset(v), "--format", "json"}, scratch.Path());
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, nlohmann::json> entries;
  for (const nlohmann::json& line : run.JsonLines()) {
    // The partition line and the summary are told from the entries by their type and never enter
    // the map, so its size is the number of files and directories listed.
    if (line["type"] == "partition") {
      if (partition) *partition = line;
      continue;
    }
    if (line["type"] == "summary") {
      EXPECT_EQ(line["interrupted"], false);
      // The count is compared with what has been gathered up to this line, so it holds only when
      // the summary comes after the last entry.
      EXPECT_EQ(line["entries"], entries.size());
      continue;
    }
    // emplace changes nothing and returns false when the path is already in the map, so a path
    // listed twice fails here instead of quietly replacing the first entry.
    EXPECT_TRUE(entries.emplace(line["path"].get<std::string>(), line).second) << line["path"];
  }
  return entries;
}

// Every volume's listing holds what was written, each entry as written: all
// live items, and deleted ones left in the free space of live tables (a
// deleted recycle bin ends the search of its block, so not necessarily all
// of them).
void ExpectJsonAgreesWithTheManifest(const WriterDisk& disk, const test::TempDir& scratch) {
  for (std::size_t v = 0; v < disk.manifest.volumes.size(); ++v) {
    const mk::ManifestVolume& volume = disk.manifest.volumes[v];
    nlohmann::json partition;
    const std::map<std::string, nlohmann::json> entries = JsonEntries(disk, v, scratch, &partition);
    EXPECT_EQ(partition["first_sector"], volume.first_sector);
    EXPECT_EQ(partition["block_count"], volume.block_count);
    EXPECT_EQ(partition["bytes_per_sector"], volume.bytes_per_sector);
    EXPECT_EQ(partition["sectors_per_block"], volume.sectors_per_block);
    EXPECT_EQ(partition["label"], volume.label);

    // The map points into volume.items, which stays unchanged while the map is in use. If two
    // items had one path, the later one would stand.
    std::map<std::string, const mk::ManifestItem*> byPath;
    for (const mk::ManifestItem& item : volume.items) byPath[item.path] = &item;
    for (const auto& [path, entry] : entries) {
      // This has to be an ASSERT, since found is dereferenced next. It leaves the function at the
      // first unknown path, while the EXPECT checks below go on and show all the differences of
      // one entry.
      const auto found = byPath.find(path);
      ASSERT_NE(found, byPath.end()) << "listed but never written: " << path;
      const mk::ManifestItem& item = *found->second;
      SCOPED_TRACE(path);
      EXPECT_EQ(entry["type"], item.type == mk::ItemType::kFile ? "file" : "directory");
      EXPECT_EQ(entry["name"], item.name);
      EXPECT_EQ(entry["size"], item.size);
      EXPECT_EQ(entry["attributes"], test::ReportedAttributes(item));
      // The JSON has one flag for deletion, so whatever the manifest does not call live counts as
      // deleted, wherever its remains lie.
      EXPECT_EQ(entry["deleted"], item.existence != mk::Existence::kLive);
      EXPECT_EQ(entry["created"], item.times.creation);
      EXPECT_EQ(entry["modified"], item.times.modification);
      EXPECT_EQ(entry["changed"], item.times.change);
      EXPECT_EQ(entry["accessed"], item.times.access);
      // The loop below indexes the JSON arrays by the manifest's run numbers, so the counts must
      // agree before it starts.
      ASSERT_EQ(entry["runs"].size(), item.runs.size());
      std::uint64_t fileOffset = 0;
      for (std::size_t r = 0; r < item.runs.size(); ++r) {
        EXPECT_EQ(entry["runs"][r][0], item.runs[r].first_block);
        EXPECT_EQ(entry["runs"][r][1], item.runs[r].block_count);
        const nlohmann::json& bytes = entry["byte_runs"][r];
        EXPECT_EQ(bytes["file_offset"], fileOffset);
        // Runs count blocks of 16384 bytes from the start of the volume. Block 3 of a volume that
        // starts at byte 1048576 is expected at image byte 1048576 + 3 * 16384 = 1097728.
        EXPECT_EQ(bytes["img_offset"], disk.VolumeByte(v) + item.runs[r].first_block * 16384);
        // The next run must begin in the file where this one ended: with lengths of 16384 and 616,
        // the offsets are 0 and 16384.
        fileOffset += bytes["len"].get<std::uint64_t>();
      }
      // The lengths count the file's data, not whole blocks. A file of 17000 bytes in two blocks
      // must add up to 17000 and not to 32768, so its last length is cut to 616. A directory must
      // add up to 0.
      EXPECT_EQ(fileOffset, item.type == mk::ItemType::kFile ? item.size : 0);
    }
    std::size_t deletedWritten = 0;
    std::size_t deletedFound = 0;
    for (const mk::ManifestItem& item : volume.items) {
      // The manifest holds the root as an item of its own, but the listing is not required to show
      // it.
      if (item.path == "/") continue;
      if (item.existence == mk::Existence::kLive) {
        EXPECT_TRUE(entries.count(item.path)) << "not listed: " << item.path;
      } else if (item.existence == mk::Existence::kDeletedInSlack) {
        ++deletedWritten;
        deletedFound += entries.count(item.path);
      }
    }
    // One deleted item found is enough, for the reason given above the function. A volume without
    // such items has nothing to prove here.
    if (deletedWritten != 0) {
      EXPECT_GT(deletedFound, 0u);
    }
  }
}

// Writing the demo disk is the costly part, so one disk serves the whole suite through a static
// pointer, while each test gets a scratch directory of its own. Tests must therefore leave the
// image as it is; one that needs other bytes changes a copy, as the test of the huge volume does.
class ListingTest : public ::testing::Test {
 protected:
  // release() hands the disk to the raw static pointer, which TearDownTestSuite deletes. If the
  // disk could not be written the pointer is null, and SetUp reports that.
  static void SetUpTestSuite() { disk_ = test::WriteDisk(mk::DemoPreset()).release(); }
  static void TearDownTestSuite() {
    delete disk_;
    disk_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so the bodies may use disk_ without
  // checking it again.
  void SetUp() override { ASSERT_TRUE(disk_); }

  ToolRun Run(const std::vector<std::string>& args) { return RunTool(args, scratch_.Path()); }
  std::map<std::string, nlohmann::json> JsonEntries(std::size_t v) {
    // The qualified name is needed: inside the class, plain JsonEntries finds this member and
    // hides the free function.
    return refsdig::host::JsonEntries(*disk_, v, scratch_);
  }

  static WriterDisk* disk_;
  test::TempDir scratch_;
};

WriterDisk* ListingTest::disk_ = nullptr;

TEST_F(ListingTest, JsonAgreesWithTheManifest) {
  ExpectJsonAgreesWithTheManifest(*disk_, scratch_);
}

// Tens of thousands of files, so that the items are made in many chunks on
// a thread of their own while the walk goes on: none lost, doubled or
// changed on the way.
TEST(LargeListing, JsonAgreesWithTheManifest) {
  const std::unique_ptr<WriterDisk> disk = test::WriteDisk(mk::BenchPreset(60'000, 0));
  ASSERT_TRUE(disk);
  // Guards the point of the test: should the preset ever make fewer items, the listing would no
  // longer be large and the comparison would prove little.
  ASSERT_GT(disk->manifest.volumes.at(0).items.size(), 60'000u);
  test::TempDir scratch;
  ExpectJsonAgreesWithTheManifest(*disk, scratch);
}

TEST_F(ListingTest, FormatsAndFiltersListTheSameEntries) {
  const std::map<std::string, nlohmann::json> entries = JsonEntries(0);
  std::size_t deleted = 0;
  for (const auto& [path, entry] : entries) deleted += entry["deleted"].get<bool>();
  // Both kinds must be present. With no deleted entry, or with nothing but deleted ones, the
  // checks of -d and -u below would pass on empty output.
  ASSERT_GT(deleted, 0u);
  ASSERT_GT(entries.size(), deleted);
  const std::string image = disk_->Image();
  const std::string offset = disk_->Offset(0);

  // Text, full paths: "r/r * ID:\tpath" for a deleted file, "(realloc)"
  // after the identifier when a live file took its blocks.
  const ToolRun text = Run({"ls", image, "-o", offset, "-r", "-p"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The \1 demands the same letter on both sides of the slash. The groups are 2 for the deleted
  // mark, 3 for the identifier, 4 for the reallocation mark and 5 for the path.
  const std::regex line(R"(^([dr])/\1 (\* )?(\d+)(\(realloc\))?:\t(.*)$)");
  std::size_t textLines = 0;
  for (const std::string& l : text.Lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    // Text paths lack the leading slash that the JSON paths have. at() throws on a path the JSON
    // did not list, so an extra line ends the test.
    const nlohmann::json& entry = entries.at("/" + m[5].str());
    EXPECT_EQ(m[2].matched, entry["deleted"].get<bool>()) << l;
    EXPECT_EQ(m[4].matched, entry["reallocated_blocks"] != 0) << l;
    EXPECT_EQ(std::stoll(m[3].str()), entry["id"].get<std::int64_t>()) << l;
    ++textLines;
  }
  // With the lookups above, equal counts show that the text format leaves nothing out, as long as
  // no line is repeated.
  EXPECT_EQ(textLines, entries.size());

  // Without -r only the root's own entries.
  const ToolRun top = Run({"ls", image, "-o", offset});
  std::size_t topLevel = 0;
  // The root's identifier is 1, so the entries whose parent is 1 are the ones directly inside it.
  for (const auto& [path, entry] : entries) topLevel += entry["parent"] == 1;
  EXPECT_EQ(top.Lines().size(), topLevel);

  // -d and -u split the listing.
  const ToolRun onlyDeleted = Run({"ls", image, "-o", offset, "-r", "-d"});
  const ToolRun onlyLive = Run({"ls", image, "-o", offset, "-r", "-u"});
  // The two counts add up to the whole listing, so an entry shown by both filters or by neither
  // would upset one of them.
  EXPECT_EQ(onlyDeleted.Lines().size(), deleted);
  EXPECT_EQ(onlyLive.Lines().size(), entries.size() - deleted);
  for (const std::string& l : onlyDeleted.Lines()) EXPECT_NE(l.find(" * "), std::string::npos) << l;
  for (const std::string& l : onlyLive.Lines()) EXPECT_EQ(l.find(" * "), std::string::npos) << l;

  // Bodyfile: times in seconds, " (deleted)" after a deleted name.
  const ToolRun body = Run({"ls", image, "-o", offset, "--format", "bodyfile"});
  ASSERT_EQ(body.Lines().size(), entries.size());
  for (const std::string& l : body.Lines()) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Splits the line at its bars by hand, keeping empty fields. The piece after the last bar is
    // added below the loop, so 10 bars give 11 fields. A bar inside a name would raise the count
    // and fail the check.
    for (std::size_t bar; (bar = l.find('|', start)) != std::string::npos; start = bar + 1)
      fields.push_back(l.substr(start, bar - start));
    fields.push_back(l.substr(start));
    ASSERT_EQ(fields.size(), 11u) << l;
    std::string path = fields[1];
    const bool markedReallocated = path.ends_with(" (deleted-realloc)");
    const bool markedDeleted = path.ends_with(" (deleted)") || markedReallocated;
    // The mark must go before the path can be looked up: \" (deleted-realloc)\" has 18 characters
    // and \" (deleted)\" has 10. Neither ending contains the other, so both are tested for.
    if (markedDeleted) path.resize(path.size() - (markedReallocated ? 18 : 10));
    const nlohmann::json& entry = entries.at(path);
    EXPECT_EQ(markedDeleted, entry["deleted"].get<bool>()) << l;
    EXPECT_EQ(fields[2], std::to_string(entry["id"].get<std::int64_t>()));
    EXPECT_EQ(fields[6], std::to_string(entry["size"].get<std::uint64_t>()));
    // The bodyfile order is accessed, modified, changed, created. The JSON times are FILETIME
    // values, 100-nanosecond steps since 1601, so they are converted before the comparison.
    EXPECT_EQ(fields[7], std::to_string(FiletimeToUnixSeconds(entry["accessed"])));
    EXPECT_EQ(fields[8], std::to_string(FiletimeToUnixSeconds(entry["modified"])));
    EXPECT_EQ(fields[9], std::to_string(FiletimeToUnixSeconds(entry["changed"])));
    EXPECT_EQ(fields[10], std::to_string(FiletimeToUnixSeconds(entry["created"])));
  }

  // DFXML: one fileobject each, deleted ones unallocated.
  const ToolRun dfxml = Run({"ls", image, "-o", offset, "--format", "dfxml"});
  ASSERT_EQ(dfxml.status, 0) << dfxml.err;
  // Counts matches that do not overlap by moving past each one found. The opening tag alone is
  // counted, since the closing tag has a slash and does not match.
  const auto count = [&dfxml](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = dfxml.out.find(what, at)) != std::string::npos;
         at += what.size())
      ++n;
    return n;
  };
  EXPECT_EQ(count("<fileobject>"), entries.size());
  EXPECT_EQ(count("<unalloc>1</unalloc>"), deleted);
  EXPECT_EQ(count("<alloc>1</alloc>"), entries.size() - deleted);
  // The closing tag at the very end shows that the document was finished and nothing was printed
  // after it.
  EXPECT_TRUE(dfxml.out.ends_with("</dfxml>\n"));
}

// With -r, -d leaves out the live folders that place a deleted entry, so
// each line gives its path from the root as -p does ("Documents/budget
// 2019.xlsx", not the bare name under "+ " marks), for the whole tree or a
// directory of it. -u keeps the tree's form: a live entry's folders are
// live and listed with it.
TEST_F(ListingTest, RecursiveDeletedListingsGivePaths) {
  const std::map<std::string, nlohmann::json> entries = JsonEntries(0);
  const std::string image = disk_->Image();
  const std::string offset = disk_->Offset(0);
  // Here the star is required and not optional as in the test above, so a live entry in the output
  // fails the match.
  const std::regex line(R"(^([dr])/\1 \* (\d+)(\(realloc\))?:\t(.*)$)");
  std::size_t inLiveFolders = 0;
  for (const std::string below : {"", "/Documents", "/Old Projects"}) {
    SCOPED_TRACE(below);
    std::vector<std::string> args = {"ls", image, "-o", offset, "-r", "-d"};
    if (!below.empty()) args.push_back(below);
    const ToolRun run = Run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    args.push_back("-p");
    // Adding -p must change nothing, which shows that -r with -d already prints full paths.
    EXPECT_EQ(run.out, Run(args).out);
    std::set<std::string> listed;
    for (const std::string& l : run.Lines()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      // The path is taken from the root even when only one directory was asked for, so no prefix
      // of that directory is added.
      const std::string path = "/" + m[4].str();
      ASSERT_TRUE(entries.count(path)) << l;
      const nlohmann::json& entry = entries.at(path);
      EXPECT_EQ(std::stoll(m[2].str()), entry["id"].get<std::int64_t>()) << l;
      listed.insert(path);
      // Cuts the last name off: \"/Documents/budget 2019.xlsx\" gives \"/Documents\". An entry
      // directly in the root leaves nothing, and the next line does not count it, as it has no
      // folder to look up.
      const std::string folder = path.substr(0, path.rfind('/'));
      inLiveFolders += !folder.empty() && !entries.at(folder)["deleted"].get<bool>();
    }
    std::set<std::string> deleted;
    // The slash after the directory keeps out neighbours that share its beginning: \"/Documents\"
    // takes \"/Documents/a\" but not \"/Documents2/a\", nor the directory itself.
    for (const auto& [path, entry] : entries)
      if (entry["deleted"].get<bool>() && path.starts_with(below + "/")) deleted.insert(path);
    EXPECT_FALSE(deleted.empty());
    EXPECT_EQ(listed, deleted);
  }
  // Without a deleted entry inside a live folder, the case this test is about would not have come
  // up.
  EXPECT_GT(inLiveFolders, 0u);
  const ToolRun live = Run({"ls", image, "-o", offset, "-r", "-u"});
  EXPECT_NE(live.out.find("\n+ r/r "), std::string::npos) << live.out;
}

// A name that reads as another on screen (U+202E makes "bidi<U+202E>gpj.exe"
// show as a .jpg) is escaped wherever the tool prints names for people, in
// its messages too; the machine formats carry it exact.
TEST(DisguisedNames, EscapedForPeopleExactForParsers) {
  const std::string folder = "d\u202Eir";
  const std::string file = "bidi\u202Egpj.exe";
  // U+202E is the bytes e2 80 ae in UTF-8. People see those bytes as backslash escapes, written
  // out here as plain text.
  const std::string shownFolder = "d\\xe2\\x80\\xaeir";
  const std::string shownFile = "bidi\\xe2\\x80\\xaegpj.exe";
  mk::DiskDescription spec;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  volume.first_sector = 2048;
  volume.sector_count = 32 * 1024 * 1024 / 512;
  mk::DirectoryDescription& dir = volume.root.directories.emplace_back();
  dir.name = folder;
  mk::FileDescription& written = dir.files.emplace_back();
  written.name = file;
  written.size = 1000;
  const std::unique_ptr<WriterDisk> disk = test::WriteDisk(spec);
  ASSERT_TRUE(disk);
  const std::string path = "/" + folder + "/" + file;
  struct Case {
    std::vector<std::string> args;
    int status;
    bool toStderr;
    std::string holds;
  };
  const Case cases[] = {
      {{"ls", "-r"}, 0, false, "\t" + shownFile + "\n"},
      {{"ls", "-r", "-p"}, 0, false, "\t" + shownFolder + "/" + shownFile + "\n"},
      {{"ls", "--format", "bodyfile"}, 0, false, "|/" + shownFolder + "/" + shownFile + "|"},
      {{"stat", path}, 0, false, "Name            " + shownFile + "\n"},
      {{"versions", path}, 0, false, shownFolder + "/" + shownFile},
      {{"cat", "/" + folder}, 1, true, "refsdig: /" + shownFolder + " is a directory"},
      {{"ls", path}, 1, true, "refsdig: /" + shownFolder + "/" + shownFile + " is a file"},
      {{"ls", "--format", "json"}, 0, false, "\"path\":\"" + path + "\""},
      {{"ls", "--format", "dfxml"}, 0, false, "<filename>" + folder + "/" + file + "</filename>"},
  };
  for (const Case& c : cases) {
    // The command's own arguments go after the shared ones, so the last argument is still the
    // path, flag or format that marks the case. Sector 2048 is where the volume was placed above.
    std::vector<std::string> args = {c.args.front(), disk->Image(), "-o", "2048", "-q"};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const ToolRun run = RunTool(args, disk->dir.Path());
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::string& said = c.toStderr ? run.err : run.out;
    EXPECT_NE(said.find(c.holds), std::string::npos) << said;
    const bool exact = c.args.back() == "json" || c.args.back() == "dfxml";
    // Holds both ways: the raw character must appear in the two parser formats and must be absent
    // from everything else, also outside the text looked for.
    EXPECT_EQ(said.find("\u202E") != std::string::npos, exact) << said;
  }
}

TEST_F(ListingTest, InfoShowsTheGeometryOrSaysThereIsNone) {
  const mk::ManifestVolume& volume = disk_->manifest.volumes[0];
  const ToolRun info = Run({"info", disk_->Image(), "-o", disk_->Offset(0)});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("Volume sectors  " + std::to_string(volume.sector_count)),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("Metadata blocks " + std::to_string(volume.block_count)),
            std::string::npos)
      << info.out;

  const ToolRun none = Run({"info", disk_->Image(), "-o", "0"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no ReFS boot sector"), std::string::npos) << none.err;
}

// A sector count whose bytes do not fit 64 bits is said so, not wrapped
// into a size the volume does not have.
TEST_F(ListingTest, InfoOfAVolumeLargerThanBytesCanCount) {
  // The disk is shared by the suite, so the sector count is changed in a copy.
  const std::filesystem::path copy = scratch_ / "huge.img";
  std::filesystem::copy_file(disk_->image, copy);
  {
    std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
    const std::int64_t sectors = std::int64_t{1} << 62;
    // The volume's sector count is the 8 bytes at offset 24 of its boot sector. 2^62 sectors of
    // 512 bytes would be 2^71 bytes, far beyond 64 bits. The stream closes with this block, so the
    // change is on disk before the tool runs.
    file.seekp(static_cast<std::streamoff>(disk_->VolumeByte(0) + 24));
    file.write(reinterpret_cast<const char*>(&sectors), sizeof(sectors));
  }
  const ToolRun info = Run({"info", copy.string(), "-o", disk_->Offset(0)});
  EXPECT_NE(info.out.find("Volume sectors  4611686018427387904 (more bytes than 64 bits count)"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("the image ends long before the volume does"), std::string::npos)
      << info.out;
}

TEST_F(ListingTest, ExitCodes) {
  const std::string image = disk_->Image();
  const std::string missing = (scratch_ / "missing.img").string();
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 2 is for a command line that cannot be understood, 1 for a sound one that fails on this
  // image. So 0x7fffffff, a well-formed identifier that is not found, gives 1, and not-a-path,
  // neither identifier nor path, gives 2. Sector 36028797018963968 is 2^55, and times 512 that is
  // 2^64, one more than 64 bits hold.
  const Case cases[] = {
      {{}, 2},
      {{"--help"}, 0},
      {{"--version"}, 0},
      {{"frobnicate", image}, 2},
      {{"ls"}, 2},
      {{"ls", image, "--format", "xml"}, 2},
      {{"ls", image, "-o", "1", "--complete"}, 2},
      {{"ls", image, "-d", "-u"}, 2},
      {{"ls", image, "--partition", "0"}, 2},
      {{"ls", image, "-b", "520"}, 2},
      {{"ls", image, "-b", "many"}, 2},
      {{"ls", image, "-o", "-5"}, 2},
      {{"ls", image, "-o", "36028797018963968"}, 1},  // its byte does not fit 64 bits
      {{"ls", missing}, 1},
      {{"ls", image, "-o", "0"}, 1},  // no volume there
      {{"ls", image, "-o", disk_->Offset(0), "--partition", "2"}, 1},
      {{"cat", image, "-o", disk_->Offset(0), "0x7fffffff"}, 1},
      {{"cat", image, "-o", disk_->Offset(0), "not-a-path"}, 2},
      {{"cat", image, "-o", disk_->Offset(0), "/Documents"}, 1},  // a directory
  };
  for (const Case& c : cases) {
    const ToolRun run = Run(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(run.status, c.status) << shown << "\n" << run.err;
  }
  EXPECT_EQ(Run({"--version"}).out, "refsdig " REFSDIG_VERSION "\n");
}

TEST(DamagedVolumes, SayWhatIsWrongAndNeverCrash) {
  struct Case {
    const char* name;
    mk::SuperblockDamage superblock;
    mk::CheckpointDamage firstCheckpoint;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"superblock header", mk::SuperblockDamage::kHeader, mk::CheckpointDamage::kNone, 1,
       "superblock is damaged"},
      {"superblock body", mk::SuperblockDamage::kBody, mk::CheckpointDamage::kNone, 1,
       "superblock is damaged"},
      {"checkpoints beyond the volume", mk::SuperblockDamage::kCheckpointPointers,
       mk::CheckpointDamage::kNone, 1, "checkpoints"},
      {"random superblock", mk::SuperblockDamage::kRandom, mk::CheckpointDamage::kNone, 1,
       "--complete"},
      {"one random checkpoint", mk::SuperblockDamage::kNone, mk::CheckpointDamage::kRandom, 0, ""},
  };
  for (const Case& c : cases) {
    mk::DiskDescription spec;
    mk::VolumeDescription& volume = spec.volumes.emplace_back();
    volume.first_sector = 128;
    volume.sector_count = 16 * 1024 * 1024 / 512;
    volume.superblock_damage = c.superblock;
    // Only the first of the checkpoints is damaged, so the last case must still list the file from
    // the other one and exit with 0.
    volume.checkpoint_damage[0] = c.firstCheckpoint;
    mk::FileDescription file;
    file.name = "kept.txt";
    file.size = 10;
    volume.root.files.push_back(file);
    const std::unique_ptr<WriterDisk> disk = test::WriteDisk(spec);
    ASSERT_TRUE(disk) << c.name;
    // The damage must be reported on the error stream with the same status in all four formats, so
    // a script that parses the output can rely on either.
    for (const char* format : {"text", "json", "bodyfile", "dfxml"}) {
      const ToolRun run =
          RunTool({"ls", disk->Image(), "-o", "128", "--format", format}, disk->dir.Path());
      EXPECT_EQ(run.status, c.status) << c.name << " " << format << ": " << run.err;
      EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
      if (c.status == 0) {
        EXPECT_NE(run.out.find("kept.txt"), std::string::npos) << c.name;
      }
    }
  }
}

TEST_F(ListingTest, AStopListsWhatWasFoundSoFar) {
  const std::map<std::string, nlohmann::json> all = JsonEntries(0);
  // As if Ctrl-C came after the third metadata block.
  const ToolRun stopped = test::RunWithSeams(
      {"--stop-after-steps", "3"},
      {"ls", disk_->Image(), "-o", disk_->Offset(0), "--format", "json"}, scratch_.Path());
  // 130 is 128 plus 2, the number of SIGINT, the usual status of a program ended by Ctrl-C.
  EXPECT_EQ(stopped.status, 130) << stopped.err;
  EXPECT_NE(stopped.err.find("stopped"), std::string::npos) << stopped.err;
  const std::vector<nlohmann::json> lines = stopped.JsonLines();
  // The partition line and the summary come even after a stop. This check also keeps front(),
  // back() and the subtraction of 2 below valid.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front()["type"], "partition");
  EXPECT_EQ(lines.back()["type"], "summary");
  EXPECT_EQ(lines.back()["interrupted"], true);
  EXPECT_EQ(lines.back()["entries"], lines.size() - 2);
  EXPECT_LT(lines.size() - 2, all.size());
  // Skips the first and last line, which are no entries. An entry listed before the stop must
  // equal the one from the full run in all its fields, so a stop may shorten the listing but not
  // leave an entry half filled.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(all.count(lines[i]["path"])) << lines[i]["path"];
    EXPECT_EQ(lines[i], all.at(lines[i]["path"]));
  }
  // Not a terminal: no progress line.
  EXPECT_EQ(stopped.err.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace refsdig::host
