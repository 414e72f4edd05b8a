// `refsdig recover` and `cat` on writer disks: the bytes that come out are
// the bytes the writer put in; a cut image gives short files; names from
// disk never lead outside OUTDIR.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "tests/host/recovered_list.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"
#include "tools/sha256.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::RunTool;
using test::ToolRun;

// Bytes per block in every offset worked out below. A manifest run counts in blocks, so the
// expected image positions and the short file's length hold only while the writer lays these
// volumes out in blocks of this size.
constexpr std::uint64_t kBlock = 16384;

// Gives hex text that compares directly with the manifest's and the list's sha256 fields, so a
// mismatch prints two digests instead of the binary contents.
std::string ShaOf(const std::string& bytes) {
  return mk::Sha256Hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Keyed by the path on the disk, not by the output name; a second line with the same path would
// replace the first. A list that is cut or has no summary fails the test here, but the lines it
// does have are still returned.
std::map<std::string, nlohmann::json> RecoveredByPath(const fs::path& out) {
  std::map<std::string, nlohmann::json> lines;
  const test::RecoveredList list = test::ReadRecoveredList(out);
  EXPECT_TRUE(list.whole && list.summary);
  for (const nlohmann::json& entry : list.files) lines[entry["path"].get<std::string>()] = entry;
  return lines;
}

mk::FileDescription FileOf(std::string name, std::uint64_t size, std::uint32_t fragments = 1) {
  mk::FileDescription file;
  file.name = std::move(name);
  file.size = size;
  file.fragments = fragments;
  return file;
}

// Picks the items whose full contents must come back: live files, and deleted ones found in slack,
// as long as no other file took their blocks. Other kinds of existence are left out because these
// tests promise nothing about them.
bool Recoverable(const mk::ManifestItem& item) {
  return item.type == mk::ItemType::kFile && !item.data_reused &&
         (item.existence == mk::Existence::kLive ||
          item.existence == mk::Existence::kDeletedInSlack);
}

TEST(Recovery, WritesTheBytesTheWriterWroteWithTheirTimes) {
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset(3));
  ASSERT_TRUE(disk);
  // Each volume is recovered into its own folder, out0, out1 and so on, so that one volume's list
  // and files never mix with another's.
  for (std::size_t v = 0; v < disk->manifest.volumes.size(); ++v) {
    const fs::path out = disk->dir / ("out" + std::to_string(v));
    const ToolRun run =
        RunTool({"recover", disk->Image(), out.string(), "-o", disk->Offset(v)}, disk->dir.Path());
    bool reused = false;
    for (const mk::ManifestItem& item : disk->manifest.volumes[v].items) reused |= item.data_reused;
    // A deleted file whose blocks a live one took comes back as overwritten,
    // which leaves the recovery incomplete.
    ASSERT_EQ(run.status, reused ? 3 : 0) << run.err;
    const std::map<std::string, nlohmann::json> recovered = RecoveredByPath(out);
    std::size_t checked = 0;
    for (const mk::ManifestItem& item : disk->manifest.volumes[v].items) {
      // Such an item may be absent from the list, so its status is checked only if it is there.
      // Its bytes are not compared, since Recoverable turns it away just below.
      if (item.data_reused && recovered.count(item.path)) {
        EXPECT_EQ(recovered.at(item.path)["status"],
                  test::OverwrittenStatus(disk->manifest.volumes[v], item))
            << item.path;
      }
      if (!Recoverable(item)) continue;
      SCOPED_TRACE(item.path);
      // Has to be an ASSERT: the at() on the next line throws for a path that is not in the map.
      ASSERT_TRUE(recovered.count(item.path));
      const nlohmann::json& line = recovered.at(item.path);
      EXPECT_EQ(line["status"], "complete");
      EXPECT_EQ(line["sha256"], item.sha256);
      EXPECT_EQ(line["size"], item.size);
      EXPECT_EQ(line["deleted"], item.existence != mk::Existence::kLive);
      // The list's output is relative to OUTDIR and is the name really used on disk, which can
      // differ from the path on the volume, so the file is opened through it.
      const fs::path written = out / line["output"].get<std::string>();
      EXPECT_EQ(ShaOf(test::Slurp(written)), item.sha256);
      struct stat st {};
      ASSERT_EQ(::stat(written.c_str(), &st), 0);
      // The writer's times count 100 ns ticks from an earlier epoch; the constant moves them to
      // the Unix epoch. 15000001 ticks past it gives 1 second and a remainder of 5000001, which
      // times 100 is 500000100 ns.
      const std::int64_t ticks =
          static_cast<std::int64_t>(item.times.modification) - 116444736000000000;
      EXPECT_EQ(st.st_mtim.tv_sec, ticks / 10000000);
      EXPECT_EQ(st.st_mtim.tv_nsec, ticks % 10000000 * 100);
      ++checked;
    }
    // Without this a volume with no recoverable item would pass with nothing compared.
    EXPECT_GT(checked, 0u);
  }
}

TEST(Recovery, CatWritesOneFileByPathOrIdentifier) {
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset());
  ASSERT_TRUE(disk);
  const ToolRun listing =
      RunTool({"ls", disk->Image(), "-o", disk->Offset(0), "--format", "json"}, disk->dir.Path());
  std::size_t checked = 0;
  for (const mk::ManifestItem& item : disk->manifest.volumes[0].items) {
    // Empty files are passed over, and after four files the rest of the loop does nothing. The
    // count at the end therefore fails if the volume offers fewer than four.
    if (!Recoverable(item) || item.size == 0 || checked == 4) continue;
    const ToolRun byPath =
        RunTool({"cat", disk->Image(), "-o", disk->Offset(0), item.path}, disk->dir.Path());
    EXPECT_EQ(byPath.status, 0) << item.path << byPath.err;
    EXPECT_EQ(ShaOf(byPath.out), item.sha256) << item.path;
    for (const nlohmann::json& entry : listing.JsonLines()) {
      if (entry["type"] != "file" || entry["path"] != item.path) continue;
      const ToolRun byId = RunTool({"cat", disk->Image(), "-o", disk->Offset(0),
                                    std::to_string(entry["id"].get<std::int64_t>())},
                                   disk->dir.Path());
      // The output by path was compared with the manifest's digest above, so it serves as the
      // reference for the output by identifier.
      EXPECT_EQ(byId.out, byPath.out) << item.path;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 4u);
}

// The bytes of a file's runs as the image holds them, cut at its size.
std::string RunBytes(const std::string& image, std::uint64_t volumeByte,
                     const mk::ManifestItem& item) {
  std::string bytes;
  for (const mk::Run& run : item.runs)
    bytes += image.substr(volumeByte + run.first_block * kBlock, run.block_count * kBlock);
  // Runs cover whole blocks, so the tail of the last one is dropped. The 206848 bytes of small.bin
  // take 13 blocks, 212992 bytes, of which the last 6144 go.
  bytes.resize(item.size);
  return bytes;
}

TEST(Recovery, UnreadableSectorsAreWrittenAsZerosAndListed) {
  mk::DiskDescription spec;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  // The commands below pass this same sector as "-o 2048", so the two must change together.
  volume.first_sector = 2048;
  volume.sector_count = 64 * 1024 * 1024 / 512;
  volume.root.files.push_back(FileOf("good.txt", 1000));
  // Read whole and made by a writer, and copied a chunk at a time.
  volume.root.files.push_back(FileOf("small.bin", 206848));
  volume.root.files.push_back(FileOf("large.bin", 3 << 20));
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(spec);
  ASSERT_TRUE(disk);
  // Read straight from the file and not through the tool, so it holds the true bytes even where
  // the tool's reads are made to fail.
  const std::string image = test::Slurp(disk->image);
  struct Bad {
    const char* path;
    std::uint64_t fileOffset;  // of the image bytes that fail
    std::uint64_t length;
    std::uint64_t unreadableOffset;  // the sectors those bytes touch
    std::uint64_t unreadableLength;
  };
  // Failing bytes widen to whole sectors. In small.bin they run from 49252 to 53348, which touches
  // the nine sectors from 49152 to 53760, 4608 bytes. The range in large.bin is one aligned sector
  // and stays as it is. Rounding within the file matches rounding in the image because runs start
  // on a sector boundary.
  const Bad bads[] = {{"/small.bin", 3 * kBlock + 100, 4096, 3 * kBlock, 4608},
                      {"/large.bin", 164 << 10, 512, 164 << 10, 512}};
  std::vector<std::string> seams;
  for (const Bad& bad : bads) {
    const mk::ManifestItem* item = mk::FindItem(disk->manifest.volumes[0], bad.path);
    // With a single run, an offset in the file is simply added to the run's start; a second run
    // would need the offset mapped to the right one.
    ASSERT_TRUE(item && item->runs.size() == 1);
    const std::uint64_t at =
        disk->VolumeByte(0) + item->runs.front().first_block * kBlock + bad.fileOffset;
    // Positions are bytes from the start of the image, not of the volume. Both ranges go into
    // every run below, including a cat of just one of the files.
    seams.insert(seams.end(), {"--fail-reads", fmt::format("{}:{}", at, bad.length)});
  }
  const fs::path out = disk->dir / "out";
  const ToolRun run = test::RunWithSeams(
      seams, {"recover", disk->Image(), out.string(), "-o", "2048"}, disk->dir.Path());
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("2 files have bytes that could not be read"), std::string::npos)
      << run.err;
  const std::map<std::string, nlohmann::json> recovered = RecoveredByPath(out);
  EXPECT_EQ(recovered.at("/good.txt")["status"], "complete");
  EXPECT_FALSE(recovered.at("/good.txt").contains("unreadable"));
  // Read again because RecoveredByPath hands back only the file lines, without the summary.
  const test::RecoveredList list = test::ReadRecoveredList(out);
  ASSERT_TRUE(list.summary);
  EXPECT_EQ((*list.summary)["partly_unreadable"], 2);
  EXPECT_EQ((*list.summary)["complete"], 1);
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.path);
    const mk::ManifestItem* item = mk::FindItem(disk->manifest.volumes[0], bad.path);
    std::string expected = RunBytes(image, disk->VolumeByte(0), *item);
    // Whole sectors turn to zeros, so the 100 bytes before the failing range in small.bin and the
    // 412 after it are expected as zeros too, though they could have been read.
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(bad.unreadableOffset),
                bad.unreadableLength, '\0');
    const nlohmann::json& line = recovered.at(bad.path);
    EXPECT_EQ(line["status"], "partly unreadable");
    // Zeros stand in for the lost bytes, so the file keeps its full length and everything after
    // the gap stays at its own offset.
    EXPECT_EQ(line["written"], item->size);
    // One pair of offset and length must cover all neighbouring bad sectors, not one pair for
    // each.
    EXPECT_EQ(line["unreadable"],
              nlohmann::json::array({{bad.unreadableOffset, bad.unreadableLength}}));
    EXPECT_EQ(line["sha256"], ShaOf(expected));
    EXPECT_EQ(ShaOf(test::Slurp(out / line["output"].get<std::string>())), ShaOf(expected));

    const ToolRun cat =
        test::RunWithSeams(seams, {"cat", disk->Image(), "-o", "2048", bad.path}, disk->dir.Path());
    EXPECT_EQ(cat.status, 3) << cat.err;
    EXPECT_EQ(ShaOf(cat.out), ShaOf(expected));
    EXPECT_NE(cat.err.find("could not be read"), std::string::npos) << cat.err;
  }
}

TEST(Recovery, FilesPastTheEndOfACutImageAreShort) {
  mk::DiskDescription spec;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  volume.first_sector = 2048;
  volume.sector_count = 64 * 1024 * 1024 / 512;
  volume.root.files.push_back(FileOf("small.txt", 1000));
  volume.root.files.push_back(FileOf("big.bin", 10 * kBlock + 123, 2));
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(spec);
  ASSERT_TRUE(disk);
  const mk::ManifestItem* big = mk::FindItem(disk->manifest.volumes[0], "/big.bin");
  const mk::ManifestItem* small = mk::FindItem(disk->manifest.volumes[0], "/small.txt");
  ASSERT_TRUE(big && small);
  // Keeps small.txt wholly in front of the cut; otherwise it would come out short as well.
  ASSERT_LT(small->runs.back().first_block, big->runs.front().first_block);
  // Cut the image 100 bytes into the big file's second block.
  const std::uint64_t cutAt =
      disk->VolumeByte(0) + (big->runs.front().first_block + 1) * kBlock + 100;
  // The manifest was made before the cut, so its runs and digests still describe the full disk.
  fs::resize_file(disk->image, cutAt);

  const fs::path out = disk->dir / "out";
  const ToolRun run =
      RunTool({"recover", disk->Image(), out.string(), "-o", "2048"}, disk->dir.Path());
  EXPECT_EQ(run.status, 3) << run.err;
  const std::map<std::string, nlohmann::json> recovered = RecoveredByPath(out);
  EXPECT_EQ(recovered.at("/small.txt")["status"], "complete");
  EXPECT_EQ(recovered.at("/small.txt")["sha256"], small->sha256);
  const nlohmann::json& line = recovered.at("/big.bin");
  EXPECT_EQ(line["status"], "short");
  // 16384 + 100 = 16484 bytes: the part of a sector left at the end of the image is kept, and
  // nothing is padded with zeros as it is for unreadable sectors.
  EXPECT_EQ(line["written"], kBlock + 100);
  const std::string prefix = test::Slurp(out / line["output"].get<std::string>());
  EXPECT_EQ(prefix.size(), kBlock + 100);
  EXPECT_EQ(line["sha256"], ShaOf(prefix));

  const ToolRun cat = RunTool({"cat", disk->Image(), "-o", "2048", "/big.bin"}, disk->dir.Path());
  EXPECT_EQ(cat.status, 3);
  EXPECT_EQ(cat.out, prefix);
  const ToolRun info = RunTool({"info", disk->Image(), "-o", "2048"}, disk->dir.Path());
  EXPECT_NE(info.out.find("the image ends"), std::string::npos) << info.out;
}

TEST(Recovery, HostileNamesFromDiskStayInsideOutdir) {
  const std::vector<std::string> names = {
      "..\\..\\escape.txt",           "..",    ".", "a\\b.txt", "ctl\x01\x1f.txt",
      std::string(250, 'n') + ".txt", "ok.txt"};
  mk::DiskDescription spec;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  volume.first_sector = 2048;
  volume.sector_count = 32 * 1024 * 1024 / 512;
  mk::DirectoryDescription& dir = volume.root.directories.emplace_back();
  dir.name = "..";
  for (const std::string& name : names) {
    volume.root.files.push_back(FileOf(name, 100 + name.size()));
    dir.files.push_back(FileOf(name, 200 + name.size()));
  }
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(spec);
  ASSERT_TRUE(disk);
  // OUTDIR sits one level down in a folder of its own, so a file that climbs out by a single ".."
  // shows up as an extra entry in outer.
  const fs::path outer = disk->dir / "outer";
  const fs::path out = outer / "out";
  fs::create_directories(out);
  const ToolRun run =
      RunTool({"recover", disk->Image(), out.string(), "-o", "2048"}, disk->dir.Path());
  ASSERT_EQ(run.status, 0) << run.err;

  std::set<std::string> outside;
  for (const fs::directory_entry& entry : fs::directory_iterator(outer))
    outside.insert(entry.path().filename());
  EXPECT_EQ(outside, std::set<std::string>{"out"});
  // Taken as a plain list so that every line counts: seven names, once in the root and once in the
  // directory, make 14.
  const std::vector<nlohmann::json> lines = test::ReadRecoveredList(out).files;
  ASSERT_EQ(lines.size(), 2 * names.size());
  std::multiset<std::string> listedNames;
  std::set<std::string> outputs;
  for (const nlohmann::json& line : lines) {
    listedNames.insert(line["name"].get<std::string>());
    const std::string output = line["output"].get<std::string>();
    // A repeated output would mean that two files were written to the same place.
    EXPECT_TRUE(outputs.insert(output).second) << output;
    const fs::path written = fs::weakly_canonical(out / output);
    // The added slash matters: without it a sibling such as "out2" would pass as being inside
    // "out".
    EXPECT_TRUE(written.string().starts_with(fs::weakly_canonical(out).string() + "/")) << output;
    EXPECT_EQ(fs::file_size(written), line["size"].get<std::uint64_t>()) << output;
    // The cast keeps bytes above 0x7f from comparing as negative where char is signed. A slash is
    // allowed, as it separates folders.
    for (const char c : output)
      EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != '\\') << output;
    std::size_t start = 0;
    // Running up to and including size() also tests what follows a trailing slash: "a/" gives "a"
    // and then an empty part, which fails. The last part sets start to size() + 1 and ends the
    // loop.
    for (std::size_t slash; start <= output.size(); start = slash + 1) {
      slash = output.find('/', start);
      if (slash == std::string::npos) slash = output.size();
      const std::string part = output.substr(start, slash - start);
      EXPECT_TRUE(part != ".." && part != "." && !part.empty() && part.size() <= 255) << output;
    }
  }
  // The list has to give names exactly as on the disk, backslashes and control characters
  // included, even where the output name had to differ.
  for (const std::string& name : names) EXPECT_EQ(listedNames.count(name), 2u) << name;

  // Naming the hostile directory, or a file in it, keeps them inside as well.
  const std::vector<std::vector<std::string>> parts = {{"--subtree", "/.."},
                                                       {"/../..\\..\\escape.txt"}};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const fs::path part = outer / ("part" + std::to_string(i));
    std::vector<std::string> args = {"recover", disk->Image(), part.string(), "-o", "2048"};
    args.insert(args.end(), parts[i].begin(), parts[i].end());
    const ToolRun one = RunTool(args, disk->dir.Path());
    ASSERT_EQ(one.status, 0) << one.err;
    std::size_t files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(part)) {
      EXPECT_TRUE(fs::weakly_canonical(entry.path())
                      .string()
                      .starts_with(fs::weakly_canonical(part).string() + "/"))
          << entry.path();
      // The tool's own list lies in the same folder and is not a recovered file, so it is not
      // counted.
      files += entry.is_regular_file() && entry.path().filename() != "recovered.jsonl";
    }
    EXPECT_EQ(files, i == 0 ? names.size() : 1u) << parts[i].back();
  }
  outside.clear();
  for (const fs::directory_entry& entry : fs::directory_iterator(outer))
    outside.insert(entry.path().filename());
  // The two extra recoveries may add only their own folders beside the first.
  EXPECT_EQ(outside, (std::set<std::string>{"out", "part0", "part1"}));
}

}  // namespace
}  // namespace refsdig::host
