// The command line, run as a user runs it.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/tools/temp_folder.h"
#include "tools/image_writer.h"

namespace refsdig::mkimage {
namespace {

// The shell runs the tool, so `arguments` is split into words just as typed input would be, and
// one string can carry several options. Both output streams go to `log`, which each call
// overwrites. The result is the exit code, or -1 when the shell did not exit normally, a value
// that no expectation here accepts.
int RunTool(const std::string& arguments, const std::filesystem::path& log) {
  const std::string command =
      std::string(REFSDIG_MKIMAGE) + " " + arguments + " >" + log.string() + " 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MkimageCommand, WritesImageAndManifestBesideIt) {
  test::TempFolder folder;
  struct Case {
    std::string arguments;
    std::size_t volumes;
    PartitionTable table = PartitionTable::kNone;
  };
  {
    // The inner scope ends before the tool runs, so both streams are closed and their text is on
    // disk by then.
    std::ofstream description(folder / "d.json");
    description
        << R"({"volumes": [{"sector_count": 32768, "root": {"files": [{"name": "x", "size": 5}]}}]})";
    std::ofstream partitioned(folder / "p.json");
    partitioned
        << R"({"partition_table": "mbr", "volumes": [{"first_sector": 2048, "sector_count": 32768}]})";
  }
  const Case cases[] = {
      {"--preset demo", 2},
      {"--preset demo --partition-table gpt", 2, PartitionTable::kGpt},
      {"--preset history", 1},
      {"--preset history --layout scattered", 1},
      {"--preset bench --files 300 --size 64M --sector-size 4096 --partition-table gpt", 1,
       PartitionTable::kGpt},
      {"--preset bench --files 300 --size 64M --partition-table mbr", 1, PartitionTable::kMbr},
      {"--from " + (folder / "p.json").string(), 1, PartitionTable::kMbr},
      {"--preset bench --files 300 --size 64M", 1},
      {"--from " + (folder / "d.json").string(), 1},
  };
  for (const Case& c : cases) {
    // Each case writes the same image name, so a run also has to replace what the previous one
    // left, and the manifest read next must belong to the current case.
    const auto image = folder / "OUT.img";
    ASSERT_EQ(RunTool(c.arguments + " " + image.string(), folder / "log"), 0) << c.arguments;
    std::string error;
    const auto manifest = ReadManifestJson(folder / "OUT.manifest.json", &error);
    ASSERT_TRUE(manifest) << error;
    EXPECT_EQ(manifest->volumes.size(), c.volumes) << c.arguments;
    EXPECT_EQ(std::filesystem::file_size(image), manifest->image_bytes) << c.arguments;
    EXPECT_EQ(manifest->partition_table.kind, c.table) << c.arguments;
    // A table lists one entry per volume and a bare image lists none: the demo preset gives 2
    // entries with GPT and 0 without.
    EXPECT_EQ(manifest->partition_table.entries.size(),
              c.table == PartitionTable::kNone ? 0 : c.volumes)
        << c.arguments;
  }
  // OUT.img is still the one from the last case, d.json, so that case must stay last. Its single
  // volume of 32768 sectors makes 16777216 bytes, with nothing added around it.
  EXPECT_EQ(std::filesystem::file_size(folder / "OUT.img"), 32768u * 512);
}

TEST(MkimageCommand, BadUseIsAUsageError) {
  test::TempFolder folder;
  {
    std::ofstream description(folder / "bad.json");
    description << R"({"volumes": [{"sector_count": 10, "bogus": 1}]})";
    std::ofstream small(folder / "small.json");
    // This differs from bad.json only in lacking the unknown key. The same 10 sectors give status
    // 1 at the end of this test, so the 2 expected for bad.json comes from the key, and the 2 for
    // small.json with `--partition-table` comes from combining that option with `--from`.
    small << R"({"volumes": [{"sector_count": 10}]})";
  }
  for (const std::string& arguments : std::vector<std::string>{
           "", "OUT.img", "--preset demo", "--preset party x.img",
           "--preset bench --files lots x.img", "--preset demo --from a.json x.img",
           "--preset bench --size 3Q x.img", "--preset demo --partition-table apm x.img",
           "--preset demo --partition-table none x.img", "--preset bench --layout spiral x.img",
           "--from " + (folder / "small.json").string() + " --partition-table gpt x.img",
           "--from " + (folder / "bad.json").string() + " x.img"})
    EXPECT_EQ(RunTool(arguments, folder / "log"), 2) << arguments;
  // A file far larger than any description is refused before it is read.
  std::filesystem::resize_file((std::ofstream(folder / "huge.json"), folder / "huge.json"),
                               300ull << 20);
  EXPECT_EQ(RunTool("--from " + (folder / "huge.json").string() + " x.img", folder / "log"), 2);
  // A description it understands but cannot write is a failure, not a usage error.
  EXPECT_EQ(
      RunTool("--from " + (folder / "small.json").string() + " " + (folder / "s.img").string(),
              folder / "log"),
      1);
}

}  // namespace
}  // namespace refsdig::mkimage
