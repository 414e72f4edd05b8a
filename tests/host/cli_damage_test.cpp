// What the tool says of what the searches refused: the summary on stderr,
// `ls --damage` kind by kind with each refusal kept in full, and the JSON
// damage line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "host/session/damage_tally.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"

namespace refsdig::host {
namespace {

using test::RunTool;
using test::ToolRun;
namespace mk = refsdig::mkimage;

mk::DiskDescription DiskWith(mk::CheckpointDamage firstCheckpoint, std::uint32_t noiseBlocks) {
  mk::DiskDescription spec;
  spec.seed = 5;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  volume.first_sector = 128;
  volume.sector_count = 32 * 1024 * 1024 / 512;
  volume.checkpoint_damage[0] = firstCheckpoint;
  volume.noise_blocks = noiseBlocks;
  mk::FileDescription file;
  file.name = "kept.txt";
  file.size = 10;
  volume.root.files.push_back(file);
  mk::DirectoryDescription& docs = volume.root.directories.emplace_back();
  docs.name = "Docs";
  file.name = "inside.txt";
  docs.files.push_back(file);
  return spec;
}

// The bytes at `at` of block `block` of the disk's one volume: read, or
// overwritten as damage on disk would.
std::vector<std::uint8_t> ReadAt(const test::WriterDisk& disk, std::uint64_t block,
                                 std::uint64_t at, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  std::ifstream file(disk.image, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(disk.VolumeByte(0) + block * test::kWriterBlock + at));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  EXPECT_TRUE(file);
  return bytes;
}
void Overwrite(const test::WriterDisk& disk, std::uint64_t block, std::uint64_t at,
               std::uint32_t value) {
  std::fstream file(disk.image, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(disk.VolumeByte(0) + block * test::kWriterBlock + at));
  file.write(reinterpret_cast<const char*>(&value), sizeof value);
  EXPECT_TRUE(file);
}

std::uint64_t TableOf(const mk::ManifestVolume& volume, const std::string& path) {
  const mk::ManifestItem* item = mk::FindItem(volume, path);
  EXPECT_NE(item, nullptr) << path;
  for (const mk::ManifestTable& table : volume.tables)
    if (item && table.object_id == item->object_id) return table.root_block;
  ADD_FAILURE() << "no table for " << path;
  return 0;
}

// Each case breaks one field of a written volume; the listing names the
// kind with its block, then the refusal: the block and byte, the structure
// and field, the value found and what was expected. The JSON line carries
// the same, and the summary on stderr stays one line.
TEST(DamageReport, ListingsShowEachRefusalWithItsFieldValueAndPlace) {
  struct Case {
    const char* name;
    bool complete;  // ls --complete; else the quick search of the volume
    std::uint64_t (*block)(const mk::ManifestVolume&);
    std::uint64_t (*at)(const test::WriterDisk&, std::uint64_t block);
    std::uint32_t value;
    const char* kind;  // its JSON name
    const char* phrase;
    const char* structure;
    const char* field;
    const char* expected;
  };
  const auto checkpoint = [](const mk::ManifestVolume& v) { return v.checkpoint_blocks[0]; };
  const auto docs = [](const mk::ManifestVolume& v) { return TableOf(v, "/Docs"); };
  const auto objectId = [](const test::WriterDisk&, std::uint64_t) -> std::uint64_t { return 24; };
  const auto tableLength = [](const test::WriterDisk&, std::uint64_t) -> std::uint64_t {
    return 48;
  };
  // Behind the table header, whose length gives the distance.
  const auto nodeKind = [](const test::WriterDisk& disk, std::uint64_t block) -> std::uint64_t {
    std::uint32_t length = 0;
    const std::vector<std::uint8_t> bytes = ReadAt(disk, block, 48, sizeof length);
    std::memcpy(&length, bytes.data(), sizeof length);
    return 48 + std::uint64_t{length} + 12;
  };
  const Case kCases[] = {
      {"checkpoint of a table's object", false, checkpoint, objectId, 2, "checkpoint_header",
       "1 bad checkpoint header", "block header", "object id",
       "0, the superblock's and checkpoints'"},
      {"table header of 40 bytes", false, docs, tableLength, 40, "table_header",
       "1 bad table header", "table header", "length",
       "more than 40, for the long form (marker 40)"},
      {"table header of 40 bytes, complete search", true, docs, tableLength, 40, "table_header",
       "1 bad table header", "table header", "length",
       "more than 40, for the long form (marker 40)"},
      {"node kind 7, complete search", true, docs, nodeKind, 7, "node_header", "1 bad node header",
       "node header", "node kind", "0, 0x101, 0x200, 0x301 or 0x302"},
  };
  for (const Case& c : kCases) {
    const auto disk = test::WriteDisk(DiskWith(mk::CheckpointDamage::kNone, 0));
    ASSERT_TRUE(disk);
    const std::uint64_t block = c.block(disk->manifest.volumes.at(0));
    const std::uint64_t at = c.at(*disk, block);
    Overwrite(*disk, block, at, c.value);
    const std::vector<std::string> where =
        c.complete ? std::vector<std::string>{"--complete"} : std::vector<std::string>{"-o", "128"};
    const auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"ls", disk->Image()});
      args.insert(args.end(), where.begin(), where.end());
      args.push_back("--damage");
      return RunTool(args, disk->dir.Path());
    };

    const std::string phrase = std::string(c.phrase) + " (block " + std::to_string(block) + ")";
    const ToolRun text = run({});
    EXPECT_EQ(text.status, 0) << c.name << ": " << text.err;
    EXPECT_NE(text.out.find("kept.txt"), std::string::npos) << c.name;
    const std::vector<std::string> lines = text.Lines();
    ASSERT_GE(lines.size(), 2u) << c.name;
    EXPECT_EQ(lines[lines.size() - 2], "# damage: " + phrase) << c.name;
    EXPECT_EQ(lines.back(),
              fmt::format("# damage:   block {}, byte {}: {} {} found {:#x}, expected {}", block,
                          at, c.structure, c.field, c.value, c.expected))
        << c.name;
    EXPECT_NE(text.err.find("refsdig: 1 structure refused: " + phrase + "\n"), std::string::npos)
        << c.name << ": " << text.err;

    const ToolRun json = run({"--format", "json"});
    EXPECT_EQ(json.status, 0) << c.name << ": " << json.err;
    nlohmann::ordered_json expected = {{"type", "damage"}, {"total", 1}};
    expected["kinds"] = {{{"kind", c.kind},
                          {"count", 1},
                          {"blocks", {block}},
                          {"refusals",
                           {{{"structure", c.structure},
                             {"field", c.field},
                             {"found", c.value},
                             {"expected", c.expected},
                             {"block", block},
                             {"byte", at}}}}}};
    // Compared as text: the order of the fields is part of the line.
    EXPECT_EQ(json.Lines().back(), expected.dump()) << c.name;
  }
}

// The report follows a listing in text and JSON, goes to stderr beside
// formats whose lines must stay their own, says "none" for a disk that has
// none and is left out without --damage.
TEST(DamageReport, TheReportGoesWhereTheFormatAllows) {
  const auto damaged = test::WriteDisk(DiskWith(mk::CheckpointDamage::kHeader, 0));
  ASSERT_TRUE(damaged);
  const std::string block = std::to_string(damaged->manifest.volumes.at(0).checkpoint_blocks[0]);
  const std::string phrase = "1 bad checkpoint header (block " + block + ")";

  const ToolRun body =
      RunTool({"ls", damaged->Image(), "-o", "128", "--format", "bodyfile", "--damage"},
              damaged->dir.Path());
  EXPECT_EQ(body.out.find("damage"), std::string::npos);
  EXPECT_NE(body.err.find("# damage: " + phrase + "\n# damage:   block " + block + ", byte 24: "),
            std::string::npos)
      << body.err;

  const auto intact = test::WriteDisk(DiskWith(mk::CheckpointDamage::kNone, 0));
  ASSERT_TRUE(intact);
  const ToolRun clean =
      RunTool({"ls", intact->Image(), "-o", "128", "--damage"}, intact->dir.Path());
  EXPECT_EQ(clean.Lines().back(), "# damage: none");
  EXPECT_EQ(clean.err.find("refused"), std::string::npos) << clean.err;
  const ToolRun cleanJson = RunTool(
      {"ls", intact->Image(), "-o", "128", "--format", "json", "--damage"}, intact->dir.Path());
  EXPECT_EQ(cleanJson.JsonLines().back(),
            nlohmann::json::parse(R"({"type":"damage","total":0,"kinds":[]})"));
  // Without --damage a JSON listing holds its entries only.
  const ToolRun plain =
      RunTool({"ls", damaged->Image(), "-o", "128", "--format", "json"}, damaged->dir.Path());
  for (const nlohmann::json& line : plain.JsonLines()) EXPECT_NE(line["type"], "damage");
}

// Noise in a volume's free space that begins like a block header is no
// damage: the complete search passes over it and says nothing.
TEST(DamageReport, TheCompleteSearchTakesNoNoiseForDamage) {
  const auto disk = test::WriteDisk(DiskWith(mk::CheckpointDamage::kNone, 24));
  ASSERT_TRUE(disk);
  const ToolRun run = RunTool({"ls", disk->Image(), "--complete", "--format", "json", "--damage"},
                              disk->dir.Path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.JsonLines().back(),
            nlohmann::json::parse(R"({"type":"damage","total":0,"kinds":[]})"));
  EXPECT_EQ(run.err.find("refused"), std::string::npos) << run.err;
}

// Eleven node headers refused, one extent record past the end; the node
// headers' first refusals in full, words with a quote and a control byte.
class FixedReport final : public IDamageReport {
 public:
  std::uint64_t GetRefusalCount(DamageKind kind) override {
    return kind == DamageKind::NodeHeader ? 11 : kind == DamageKind::ExtentPastVolumeEnd ? 1 : 0;
  }
  std::uint32_t GetRefusedBlocks(DamageKind kind, std::uint64_t* blocks,
                                 std::uint32_t capacity) override {
    const std::uint32_t n = kind == DamageKind::NodeHeader ? std::min(capacity, kDamageBlocksKept)
                            : kind == DamageKind::ExtentPastVolumeEnd ? std::min(capacity, 1u)
                                                                      : 0;
    for (std::uint32_t i = 0; i < n; ++i) blocks[i] = 800 + i;
    return n;
  }
  std::uint32_t GetRefusalDetails(DamageKind kind, DamageRefusal* refusals,
                                  std::uint32_t capacity) override {
    if (kind != DamageKind::NodeHeader) return 0;
    const std::uint32_t n = std::min(capacity, 2u);
    for (std::uint32_t i = 0; i < n; ++i)
      refusals[i] = {kind, 0, "node header", "node kind", "\"a kind\"\x01", 7 + i, 800 + i, 60};
    return n;
  }
};

TEST(DamageSummary, CountsEveryKindAndSaysHowManyBlocksWentUnnamed) {
  DamageTally tally;
  // An empty tally gives an empty string, not a sentence about zero structures.
  EXPECT_EQ(DamageSummary(tally), "");
  FixedReport report;
  tally.Add(&report);
  // A null report is accepted and adds nothing: the total below stays at 11 + 1 = 12.
  tally.Add(nullptr);
  // Kinds with a count of zero are left out, and each kind chooses singular or plural by its own
  // count, apart from the total.
  EXPECT_EQ(DamageSummary(tally),
            "12 structures refused: 11 bad node headers (blocks 800, 801, 802, 803, 804, 805, 806, "
            "807 and 3 "
            "more), 1 extent record past the volume end (block 800)");
}

// Each kind's line is followed by its refusals, words escaped for the line;
// JSON carries them as strings, and a second report adds no more refusals
// than the library keeps.
TEST(DamageLines, FollowEachKindWithItsRefusalsInFull) {
  DamageTally tally;
  FixedReport report;
  for (std::uint32_t i = 0; i < kDamageRefusalsKept; ++i) tally.Add(&report);
  const std::vector<std::string> lines = DamageLines(tally);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "  block 800, byte 60: node header node kind found 0x7, expected \"a kind\"\\x01");
  EXPECT_EQ(lines[2],
            "  block 801, byte 60: node header node kind found 0x8, expected \"a kind\"\\x01");
  EXPECT_EQ(lines.size(), 1 + kDamageRefusalsKept + 1);
  EXPECT_EQ(lines.back(),
            "8 extent records past the volume end (blocks 800, 800, 800, 800, 800, 800, 800, 800)");

  DamageTally once;
  once.Add(&report);
  EXPECT_EQ(
      DamageJsonLine(once),
      R"({"type":"damage","total":12,"kinds":[{"kind":"node_header","count":11,)"
      R"("blocks":[800,801,802,803,804,805,806,807],"refusals":[)"
      R"({"structure":"node header","field":"node kind","found":7,"expected":"\"a kind\"\u0001","block":800,"byte":60},)"
      R"({"structure":"node header","field":"node kind","found":8,"expected":"\"a kind\"\u0001","block":801,"byte":60}]},)"
      R"({"kind":"extent_past_volume_end","count":1,"blocks":[800],"refusals":[]}]})");
}

}  // namespace
}  // namespace refsdig::host
