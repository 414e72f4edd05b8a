// What the tool says of what the searches refused: the summary on stderr,
// `ls --damage` kind by kind, and the JSON damage line.
#include <gtest/gtest.h>

#include <algorithm>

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
  return spec;
}

TEST(DamageReport, TheQuickSearchSaysWhichCheckpointItRefused) {
  const auto damaged = test::WriteDisk(DiskWith(mk::CheckpointDamage::kHeader, 0));
  ASSERT_TRUE(damaged);
  const std::string block = std::to_string(damaged->manifest.volumes.at(0).checkpoint_blocks[0]);
  const std::string phrase = "1 bad checkpoint header (block " + block + ")";

  const ToolRun text =
      RunTool({"ls", damaged->Image(), "-o", "128", "--damage"}, damaged->dir.Path());
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("kept.txt"), std::string::npos);
  EXPECT_EQ(text.Lines().back(), "# damage: " + phrase);
  EXPECT_NE(text.err.find("refsdig: 1 structure refused: " + phrase + "\n"), std::string::npos)
      << text.err;

  const ToolRun json = RunTool(
      {"ls", damaged->Image(), "-o", "128", "--format", "json", "--damage"}, damaged->dir.Path());
  EXPECT_EQ(json.status, 0) << json.err;
  const nlohmann::json last = json.JsonLines().back();
  EXPECT_EQ(last, nlohmann::json::parse(
                      R"({"type":"damage","total":1,"kinds":[{"kind":"checkpoint_header",)"
                      R"("count":1,"blocks":[)" +
                      block + "]}]}"));

  // Bodyfile lines must stay bodyfile lines: the report goes to stderr.
  const ToolRun body =
      RunTool({"ls", damaged->Image(), "-o", "128", "--format", "bodyfile", "--damage"},
              damaged->dir.Path());
  EXPECT_EQ(body.out.find("damage"), std::string::npos);
  EXPECT_NE(body.err.find("# damage: " + phrase), std::string::npos) << body.err;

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
};

TEST(DamageSummary, CountsEveryKindAndSaysHowManyBlocksWentUnnamed) {
  DamageTally tally;
  EXPECT_EQ(DamageSummary(tally), "");
  FixedReport report;
  tally.Add(&report);
  tally.Add(nullptr);
  EXPECT_EQ(DamageSummary(tally),
            "12 structures refused: 11 bad node headers (blocks 800, 801, 802, 803, 804, 805, 806, "
            "807 and 3 "
            "more), 1 extent record past the volume end (block 800)");
}

}  // namespace
}  // namespace refsdig::host
