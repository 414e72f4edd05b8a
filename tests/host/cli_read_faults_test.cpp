// The tool on a failing disk: sectors of the writer's demo disk made to fail
// to read, as bad sectors do. The searches go on past them, say them, and
// lose no more than what the sectors hold.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "tests/host/recovered_list.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"
#include "tools/presets.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::ToolRun;

constexpr std::uint64_t kSector = 512;

std::vector<std::string> FailSector(std::uint64_t at) {
  return {"--fail-reads", fmt::format("{}:{}", at, kSector)};
}

nlohmann::json DamageLine(const ToolRun& run) {
  for (const nlohmann::json& line : run.JsonLines())
    if (line["type"] == "damage") return line;
  return {};
}

std::vector<nlohmann::json> PartitionLines(const ToolRun& run) {
  std::vector<nlohmann::json> partitions;
  for (const nlohmann::json& line : run.JsonLines())
    if (line["type"] == "partition") partitions.push_back(line);
  return partitions;
}

// A bad sector that holds nothing of any volume (the empty first MiB) used
// to cost the whole feed it lay in, and the volume that begins in it.
TEST(ReadFaults, TheCompleteSearchGoesOnPastABadSector) {
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(mk::DemoPreset(1));
  ASSERT_TRUE(disk);
  const std::vector<std::string> ls = {"ls",   disk->Image(), "--complete", "--format",
                                       "json", "--damage",    "-q"};
  const ToolRun clean = test::RunTool(ls, disk->dir.Path());
  ASSERT_EQ(PartitionLines(clean).size(), 2u) << clean.err;
  struct Case {
    const char* name;
    std::uint64_t at;  // the bad sector's image byte
  };
  const Case kCases[] = {
      {"in the empty first MiB", 8 * kSector},
      {"8 MiB into the first volume", disk->VolumeByte(0) + (8 << 20)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolRun run = test::RunWithSeams(FailSector(c.at), ls, disk->dir.Path());
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(PartitionLines(run), PartitionLines(clean));
    EXPECT_EQ(run.Lines().size(), clean.Lines().size());
    const nlohmann::json damage = DamageLine(run);
    EXPECT_EQ(damage["unreadable"], nlohmann::json::array({{c.at, kSector}})) << damage;
    EXPECT_NE(run.err.find(fmt::format(
                  "1 range of the image could not be read and was searched as zeros: 512 bytes "
                  "at byte {}",
                  c.at)),
              std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace refsdig::host
