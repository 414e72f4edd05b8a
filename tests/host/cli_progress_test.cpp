// What the long steps show: on a terminal one line, redrawn; `--progress json` gives scripts one
// JSON line per update and a last one per step, on stderr, for every step a command runs (the quick
// search, the scan, each partition's live walk, beside the scan or after it, the copy); without it
// nothing is shown when stderr is no terminal, and stdout is the same either way.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using Json = nlohmann::json;
using test::ToolRun;

// A step as a script tells it from the others: its name, and for a walk
// the volume it walks.
using StepKey = std::tuple<std::string, std::uint64_t>;

// One step from its first line to its last.
struct StepLines {
  StepKey key;
  std::vector<Json> updates;
  std::optional<Json> last;
};

// Every step whose lines `err` holds, in the order they ended (the walks
// beside a scan end among its lines). Lines that are not progress (the
// tool's notes and warnings) are passed over; a progress line that is not
// one JSON object fails the test, and so does a step left without its last
// line.
std::vector<StepLines> ProgressSteps(const std::string& err) {
  std::vector<StepLines> ended;
  std::map<StepKey, StepLines> open;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.find(R"("type":"progress")") == std::string::npos) continue;
    const Json object = Json::parse(line, nullptr, false);
    EXPECT_TRUE(object.is_object()) << line;
    if (!object.is_object()) continue;
    for (const char* key : {"step", "done", "total", "unit", "rate", "eta", "final"})
      EXPECT_TRUE(object.contains(key)) << key << " missing: " << line;
    const StepKey key{object.value("step", ""), object.value("image_byte", std::uint64_t{0})};
    StepLines& step = open[key];
    step.key = key;
    if (!object.value("final", false)) {
      step.updates.push_back(object);
      continue;
    }
    step.last = object;
    ended.push_back(std::move(step));
    open.erase(key);
  }
  for (const auto& [key, step] : open) ADD_FAILURE() << std::get<0>(key) << " has no last line";
  return ended;
}

// Runs `program` with stderr on a pseudo-terminal, as a user at one runs
// it, and returns everything drawn there; none when no terminal could be
// made.
std::optional<std::string> DrawnOnTerminal(const std::string& program,
                                           const std::vector<std::string>& args) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return std::nullopt;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || !::ptsname(master)) {
    ::close(master);
    return std::nullopt;
  }
  const std::string terminal = ::ptsname(master);
  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string drawn;
  if (spawned == 0) {
    // Until the program and all it started have let go of the terminal.
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got > 0)
        drawn.append(buffer, static_cast<std::size_t>(got));
      else if (got < 0 && errno == EINTR)
        continue;
      else
        break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  if (spawned != 0) return std::nullopt;
  return drawn;
}

class ProgressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { disk_ = test::WriteDisk(mk::DemoPreset()).release(); }
  static void TearDownTestSuite() {
    delete disk_;
    disk_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(disk_); }
  static test::WriterDisk* disk_;
};
test::WriterDisk* ProgressTest::disk_ = nullptr;

TEST_F(ProgressTest, JsonLinesForEveryLongStep) {
  const std::string image = disk_->Image();
  const std::uint64_t first = disk_->VolumeByte(0);
  const std::uint64_t second = disk_->VolumeByte(1);
  const fs::path& scratch = disk_->dir.Path();
  struct Case {
    const char* name;
    std::vector<std::string> seams;  // none: the tool itself
    std::vector<std::string> args;
    std::multiset<StepKey> steps;
    int status;
  };
  const std::string out = (scratch / "out").string();
  const Case cases[] = {
      {"ls of one volume", {}, {"ls", image, "-o", disk_->Offset(0)}, {{"quick search", 0}}, 0},
      {"ls --complete, the walks beside the scan",
       {"--live-walk", "beside"},
       {"ls", image, "--complete"},
       {{"scan", 0}, {"live walk", first}, {"live walk", second}},
       0},
      {"ls --complete, the walks after the scan",
       {"--live-walk", "after"},
       {"ls", image, "--complete"},
       {{"scan", 0}, {"live walk", first}, {"live walk", second}},
       0},
      {"ls of one partition, searched where it lies",
       {},
       {"ls", image, "--complete", "--partition", "2"},
       // The whole image's scan, then the partition's own walk and scan.
       {{"scan", 0}, {"quick search", 0}, {"scan", 0}},
       0},
      // The demo's first volume holds a file another one overwrote: exit 3.
      {"recover",
       {},
       {"recover", image, out, "-o", disk_->Offset(0)},
       {{"quick search", 0}, {"copy", 0}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--progress", "json"});
    const ToolRun run =
        c.seams.empty() ? test::RunTool(args, scratch) : test::RunWithSeams(c.seams, args, scratch);
    EXPECT_EQ(run.status, c.status) << run.err;
    std::multiset<StepKey> seen;
    for (const StepLines& lines : ProgressSteps(run.err)) {
      seen.insert(lines.key);
      const std::string& step = std::get<0>(lines.key);
      SCOPED_TRACE(step + " " + std::to_string(std::get<1>(lines.key)));
      // The step begins with an update and ends with its last line.
      EXPECT_FALSE(lines.updates.empty());
      const Json& last = *lines.last;
      std::uint64_t done = 0;
      for (const Json& update : lines.updates) {
        EXPECT_GE(update["done"].get<std::uint64_t>(), done);
        done = update["done"].get<std::uint64_t>();
      }
      EXPECT_GE(last["done"].get<std::uint64_t>(), done);
      if (step == "scan" || step == "copy") {
        // Of a known total, all of it done.
        EXPECT_EQ(last["unit"], "bytes");
        EXPECT_EQ(last["done"], last["total"]);
        EXPECT_EQ(last["eta"], 0);
      } else {
        // A walk reads an unknown share of its volume's blocks.
        EXPECT_EQ(last["unit"], "blocks");
        EXPECT_TRUE(last["total"].is_null());
        EXPECT_GT(last["done"].get<std::uint64_t>(), 0u);
      }
      if (step == "copy") {
        EXPECT_EQ(last["files"], last["files_total"]);
        EXPECT_GT(last["files"].get<std::uint64_t>(), 0u);
      }
      // A walk in this process names the partition's number too.
      if (step == "live walk" && !c.seams.empty() && c.seams.back() == "after") {
        EXPECT_EQ(last.value("partition", 0), std::get<1>(lines.key) == first ? 1 : 2);
      }
    }
    EXPECT_EQ(seen, c.steps);

    // Not asked for and not on a terminal: nothing, and the same stdout.
    fs::remove_all(out);
    const ToolRun plain = c.seams.empty() ? test::RunTool(c.args, scratch)
                                          : test::RunWithSeams(c.seams, c.args, scratch);
    EXPECT_EQ(plain.status, c.status) << plain.err;
    EXPECT_EQ(plain.out, run.out);
    EXPECT_EQ(plain.err.find("\"type\":\"progress\""), std::string::npos) << plain.err;
  }
}

TEST_F(ProgressTest, OneLineOnATerminal) {
  const std::string image = disk_->Image();
  const std::string out = (disk_->dir / "drawn").string();
  constexpr const char* kRedraw = "\r\033[K";
  struct Case {
    const char* name;
    bool driver;
    std::vector<std::string> args;
    std::vector<std::string> drawn;  // each the start of a line drawn
  };
  const Case cases[] = {
      {"recover",
       false,
       {"recover", image, out, "-o", disk_->Offset(0)},
       {"quick search: 1 metadata blocks read (volume of 8192 blocks)", "copy: 1 of "}},
      {"the walks after the scan",
       true,
       {"--live-walk", "after", "--", "ls", image, "--complete"},
       {"scan: 4.0 MiB of 195.0 MiB", "partition 1: live walk: 1 metadata blocks read",
        "partition 2: live walk: 1 metadata blocks read"}},
      {"the walks beside the scan",
       true,
       {"--live-walk", "beside", "--", "ls", image, "--complete"},
       {"scan: ", "live walks: waiting for the walks beside the scan to end"}},
      {"-q", false, {"ls", image, "--complete", "-q"}, {}},
      {"json", false, {"ls", image, "-o", disk_->Offset(0), "--progress", "json"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    const std::optional<std::string> drawn =
        DrawnOnTerminal(c.driver ? REFSDIG_TEST_DRIVER_PATH : REFSDIG_TOOL_PATH, c.args);
    if (!drawn) GTEST_SKIP() << "no pseudo-terminal can be made here";
    for (const std::string& line : c.drawn)
      EXPECT_NE(drawn->find(kRedraw + line), std::string::npos) << *drawn;
    if (c.drawn.empty()) {
      EXPECT_EQ(drawn->find(kRedraw), std::string::npos) << *drawn;
    }
    // Cleared before the tool says anything, and at the end.
    const std::size_t said = drawn->find("refsdig:");
    const std::string before = drawn->substr(0, said);
    if (!c.drawn.empty()) {
      EXPECT_EQ(before.substr(before.size() - std::string(kRedraw).size()), kRedraw) << *drawn;
    }
    EXPECT_EQ(drawn->find(R"("type":"progress")") != std::string::npos,
              std::string_view(c.name) == "json");
  }
}

TEST_F(ProgressTest, ProgressFormsAreChecked) {
  const fs::path& scratch = disk_->dir.Path();
  const std::string image = disk_->Image();
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"--progress", "none"}, 0},
      {{"--progress", "yaml"}, 2},
      {{"--progress", "json", "-q"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"ls", image, "-o", disk_->Offset(0)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = test::RunTool(args, scratch);
    EXPECT_EQ(run.status, c.status) << c.args.back() << ": " << run.err;
    EXPECT_EQ(run.err.find("\"type\":\"progress\""), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace refsdig::host
