// `refsdig demo` end to end: it writes, searches, recovers and checks.
#include <gtest/gtest.h>

#include "tests/host/temp_dir.h"
#include "tests/host/tool_runner.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;

TEST(Demo, RecoversEveryLiveFileIntactAndRefusesToRunOverItself) {
  test::TempDir scratch;
  const fs::path dir = scratch / "demo";
  const test::ToolRun run = test::RunTool({"demo", dir.string()}, scratch.Path());
  // Fatal, because the checks below and the second run only mean something once a first demo is
  // complete.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Every live file came back intact"), std::string::npos) << run.out;
  EXPECT_TRUE(fs::exists(dir / "demo.img"));
  EXPECT_TRUE(fs::exists(dir / "demo.manifest.json"));
  EXPECT_TRUE(fs::exists(dir / "recovered" / "recovered.jsonl"));

  // The second run gets the same directory, which now holds the first run's files. It must stop
  // with status 1 and give the reason on stderr instead of writing over them.
  const test::ToolRun again = test::RunTool({"demo", dir.string()}, scratch.Path());
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already holds a demo"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace refsdig::host
