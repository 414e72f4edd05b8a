// A failing disk at scale: 50 bad ranges over a disk of 100,000 files.
// Every file they miss comes back byte for byte, every file they touch is
// marked with exactly its unreadable ranges, and the map of them that the
// run writes is one ddrescuelog reads, and one the tool reads back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "tests/host/recovered_list.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"
#include "tools/presets.h"
#include "tools/sha256.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::ToolRun;

// Offsets and lengths of the bad ranges are whole multiples of this, so a range never covers part
// of a sector.
constexpr std::uint64_t kSector = 512;
// Turns a run's first_block, counted from the start of the volume, into bytes.
constexpr std::uint64_t kBlock = 16384;
constexpr std::size_t kBadRanges = 50;

// One place made to fail, known both by its byte in the image and by its offset in the file.
// imageByte - fileOffset is therefore where the file starts in the image, which holds only because
// the files chosen have a single run.
struct BadRange {
  std::string path;
  std::uint64_t imageByte = 0;
  std::uint64_t fileOffset = 0;
  std::uint64_t length = 0;
};

bool HasDdrescuelog() { return std::system("command -v ddrescuelog >/dev/null 2>&1") == 0; }

std::string ShaOf(const std::string& bytes) {
  return mk::Sha256Hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// The file's bytes as the image holds them, at its one run.
std::string ImageBytes(const fs::path& image, std::uint64_t at, std::uint64_t size) {
  // The string starts as zeros and the read is not checked, so a read that came up short would
  // show as a hash mismatch in the caller rather than as an error here.
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(at));
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  return bytes;
}

// Sector numbers counted from the start of the image, the end exclusive: 1024 bytes at byte 1024
// give sectors 2 and 3. They are sorted because the caller compares them element by element with
// ddrescuelog's list, and the ranges come in manifest order.
std::vector<std::uint64_t> Sectors(const std::vector<BadRange>& bad) {
  std::vector<std::uint64_t> sectors;
  for (const BadRange& range : bad)
    for (std::uint64_t s = range.imageByte / kSector;
         s < (range.imageByte + range.length) / kSector; ++s)
      sectors.push_back(s);
  std::sort(sectors.begin(), sectors.end());
  return sectors;
}

std::vector<std::uint64_t> ListedBadSectors(const fs::path& mapfile, const fs::path& scratch) {
  // With sh -c the first argument after the script becomes $0, so the path reaches ddrescuelog
  // quoted and needs no escaping. -l- lists the blocks whose status is '-'.
  const ToolRun run = test::RunProgram(
      "/bin/sh", {"-c", "ddrescuelog -b 512 -l- \"$0\"", mapfile.string()}, scratch);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::uint64_t> sectors;
  for (const std::string& line : run.Lines()) sectors.push_back(std::stoull(line));
  return sectors;
}

// Keyed by path so that two runs can be compared whatever order they list files in. A path listed
// twice would keep its last line.
std::map<std::string, nlohmann::json> LinesByPath(const fs::path& out) {
  std::map<std::string, nlohmann::json> lines;
  const test::RecoveredList list = test::ReadRecoveredList(out);
  EXPECT_TRUE(list.whole && list.summary);
  for (const nlohmann::json& line : list.files) lines[line["path"].get<std::string>()] = line;
  return lines;
}

TEST(ReadFaultsAtScale, FiftyBadRangesOverAHundredThousandFiles) {
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::BenchPreset(100'000, 0));
  ASSERT_TRUE(disk);
  const mk::ManifestVolume& volume = disk->manifest.volumes[0];
  std::vector<const mk::ManifestItem*> files;
  // These pointers go into the manifest that disk owns, so disk has to outlive them.
  for (const mk::ManifestItem& item : volume.items)
    if (item.type == mk::ItemType::kFile && item.existence == mk::Existence::kLive)
      files.push_back(&item);
  ASSERT_EQ(files.size(), 100'000u);

  // One range in each of 50 files spread over the disk, of one to three
  // sectors at one of three places of the file, inside its bytes.
  std::vector<BadRange> bad;
  // The stride is 100,000 / 50 = 2000 files. For k = 7 the search starts at file 14,000 with
  // offset 512 and length 1024. i moves past each file taken, so no file gets two ranges, even if
  // a search runs beyond its stride.
  for (std::size_t k = 0, i = 0; k < kBadRanges && i < files.size(); ++k) {
    const std::uint64_t offset = kSector * (k % 3);
    const std::uint64_t length = kSector * (1 + k % 3);
    // One run makes the file contiguous in the image, so a file offset adds straight onto its
    // first byte. The longest case, k % 3 == 2, needs a file of at least 1024 + 1536 = 2560 bytes.
    for (i = std::max(i, k * (files.size() / kBadRanges)); i < files.size(); ++i)
      if (files[i]->runs.size() == 1 && files[i]->size >= offset + length) break;
    ASSERT_LT(i, files.size());
    const mk::ManifestItem& file = *files[i++];
    bad.push_back({file.path, disk->VolumeByte(0) + file.runs[0].first_block * kBlock + offset,
                   offset, length});
  }
  ASSERT_EQ(bad.size(), kBadRanges);
  std::vector<std::string> seams;
  // Each range becomes its own --fail-reads byte:length pair; the image file itself stays intact.
  for (const BadRange& range : bad)
    seams.insert(seams.end(),
                 {"--fail-reads", fmt::format("{}:{}", range.imageByte, range.length)});

  const fs::path out = disk->dir / "out";
  const ToolRun run = test::RunWithSeams(
      seams, {"recover", disk->Image(), out.string(), "-o", disk->Offset(0), "-q"},
      disk->dir.Path());
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("50 files have bytes that could not be read"), std::string::npos)
      << run.err;
  std::map<std::string, nlohmann::json> lines = LinesByPath(out);
  // Damaged files must be listed as well, not dropped.
  ASSERT_EQ(lines.size(), files.size());
  std::map<std::string, const BadRange*> touched;
  // Points into bad, which must not grow from here on.
  for (const BadRange& range : bad) touched[range.path] = &range;
  for (const mk::ManifestItem* file : files) {
    const nlohmann::json& line = lines.at(file->path);
    const std::string written = test::Slurp(out / line["output"].get<std::string>());
    // Ties the listed hash to the bytes really written, so the later checks can compare listed
    // hashes alone.
    EXPECT_EQ(ShaOf(written), line["sha256"]) << file->path;
    const auto hit = touched.find(file->path);
    if (hit == touched.end()) {
      EXPECT_EQ(line["status"], "complete") << file->path;
      EXPECT_FALSE(line.contains("unreadable")) << file->path;
      EXPECT_EQ(line["sha256"], file->sha256) << file->path;
      continue;
    }
    const BadRange& range = *hit->second;
    // The image still holds the true bytes, so the expected output is those bytes with zeros over
    // the failed range only. The file keeps its full size, and everything around the range must
    // survive.
    std::string expected = ImageBytes(disk->image, range.imageByte - range.fileOffset, file->size);
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(range.fileOffset), range.length,
                '\0');
    EXPECT_EQ(line["status"], "partly unreadable") << file->path;
    EXPECT_EQ(line["unreadable"], nlohmann::json::array({{range.fileOffset, range.length}}))
        << file->path;
    EXPECT_EQ(line["sha256"], ShaOf(expected)) << file->path;
  }

  const fs::path written = out / "unreadable.mapfile";
  ASSERT_TRUE(fs::exists(written));
  // The image again, behind a mapfile of the same ranges: one ddrescuelog
  // makes from the list of sectors where it is on the machine, else the
  // one the run wrote. The result is the same, file for file.
  fs::path rescue = written;
  if (HasDdrescuelog()) {
    EXPECT_EQ(ListedBadSectors(written, disk->dir.Path()), Sectors(bad));
    const fs::path list = disk->dir / "bad-sectors";
    {
      // The inner scope closes the stream, so the list is flushed before ddrescuelog reads it.
      std::ofstream sectors(list);
      for (const std::uint64_t s : Sectors(bad)) sectors << s << '\n';
    }
    rescue = disk->dir / "rescue.mapfile";
    // $0 is the sector list, $1 the image size and $2 the mapfile to make. In -+ the first sign
    // goes to the listed sectors and the second to the rest.
    const ToolRun made = test::RunProgram(
        "/bin/sh",
        {"-c", "ddrescuelog -b 512 -s \"$1\" --create-mapfile=-+ \"$2\" < \"$0\"", list.string(),
         std::to_string(disk->manifest.image_bytes), rescue.string()},
        disk->dir.Path());
    ASSERT_EQ(made.status, 0) << made.err;
  }
  const fs::path again = disk->dir / "again";
  // No seams this time: every read would succeed, so only the mapfile can make these ranges
  // unreadable.
  const ToolRun behind = test::RunTool({"recover", disk->Image(), again.string(), "-o",
                                        disk->Offset(0), "-q", "--mapfile", rescue.string()},
                                       disk->dir.Path());
  EXPECT_EQ(behind.status, 3) << behind.err;
  const std::map<std::string, nlohmann::json> second = LinesByPath(again);
  ASSERT_EQ(second.size(), lines.size());
  for (const auto& [path, line] : lines) {
    const nlohmann::json& other = second.at(path);
    EXPECT_EQ(other["status"], line["status"]) << path;
    EXPECT_EQ(other["sha256"], line["sha256"]) << path;
    // An untouched file has no such key; the null default lets two absent keys compare equal.
    EXPECT_EQ(other.value("unreadable", nlohmann::json()),
              line.value("unreadable", nlohmann::json()))
        << path;
  }
  // The skip comes last, so every check that does without ddrescuelog has already run.
  if (HasDdrescuelog())
    EXPECT_EQ(ListedBadSectors(again / "unreadable.mapfile", disk->dir.Path()), Sectors(bad));
  else
    GTEST_SKIP() << "ddrescuelog is not installed (Debian package gddrescue): the mapfiles were "
                    "not read by it";
}

}  // namespace
}  // namespace refsdig::host
