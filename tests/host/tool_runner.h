// Runs the refsdig program as a user would and captures what it says; or
// the tests' driver of it, which installs the seams a test asks for.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace refsdig::host::test {

struct ToolRun {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;

  // The JSON objects of a JSON Lines output.
  [[nodiscard]] std::vector<nlohmann::json> JsonLines() const {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  [[nodiscard]] std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// How to run the program beyond its arguments.
struct RunLimits {
  std::optional<std::uint64_t>
      fileSizeLimit{};  // bytes any file it writes may reach (RLIMIT_FSIZE)
  std::optional<std::uint64_t> descriptorLimit{};  // descriptors it may hold (RLIMIT_NOFILE)
  std::string stdoutPath{};  // stdout goes there instead of being captured ("/dev/full")
};

inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Runs `program` with `args`, stdout and stderr to files in `scratch`, and
// `extraEnvironment` ("NAME=value") added to the test's own.
inline ToolRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& scratch,
                          const std::vector<std::string>& extraEnvironment = {},
                          const RunLimits& limits = {}) {
  static int counter = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  const std::filesystem::path outPath = scratch / ("stdout-" + tag);
  const std::filesystem::path errPath = scratch / ("stderr-" + tag);
  std::vector<std::string> argStrings = {program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string stdoutPath = limits.stdoutPath.empty() ? outPath.string() : limits.stdoutPath;
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ToolRun run;
  // The child takes the limit at its start; this process has it only
  // while spawning, when it writes nothing.
  struct Lowered {
    int resource;
    std::optional<std::uint64_t> to;
    struct rlimit saved {};
    bool done = false;
  };
  Lowered lowered[] = {{RLIMIT_FSIZE, limits.fileSizeLimit},
                       {RLIMIT_NOFILE, limits.descriptorLimit}};
  for (Lowered& l : lowered) {
    if (!l.to || ::getrlimit(l.resource, &l.saved) != 0) continue;
    struct rlimit lower = l.saved;
    lower.rlim_cur = static_cast<rlim_t>(*l.to);
    l.done = ::setrlimit(l.resource, &lower) == 0;
  }
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  for (const Lowered& l : lowered)
    if (l.done) ::setrlimit(l.resource, &l.saved);
  if (spawned == 0) {
    int wstatus = 0;
    if (::waitpid(pid, &wstatus, 0) == pid)
      run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = Slurp(outPath);
  run.err = Slurp(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return run;
}

inline ToolRun RunTool(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                       const std::vector<std::string>& extraEnvironment = {}) {
  return RunProgram(REFSDIG_TOOL_PATH, args, scratch, extraEnvironment);
}

// Runs the program through the tests' driver with `seams` (its options, such
// as {"--stop-after-steps", "3"}) installed.
inline ToolRun RunWithSeams(const std::vector<std::string>& seams,
                            const std::vector<std::string>& args,
                            const std::filesystem::path& scratch) {
  std::vector<std::string> all = seams;
  all.push_back("--");
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(REFSDIG_TEST_DRIVER_PATH, all, scratch);
}

}  // namespace refsdig::host::test
