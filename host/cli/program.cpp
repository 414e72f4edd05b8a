#include "host/cli/program.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/base/stop_request.h"
#include "host/cli/command_line.h"
#include "host/cli/exit_code.h"

#ifndef REFSDIG_VERSION
#define REFSDIG_VERSION "0"
#endif

namespace refsdig::host {

int RunRefsdig(int argc, char** argv) {
  CLI::App app{
      "refsdig: list and recover ReFS files, deleted ones included, from disks and images"};
  app.set_version_flag("-V,--version", "refsdig " REFSDIG_VERSION);
  app.require_subcommand(1, 1);
  std::string invocation;
  for (int i = 0; i < argc; ++i) invocation += (i ? " " : "") + std::string(argv[i]);
  const std::vector<Runner> runners = {
      SetUpInfo(app),     SetUpScan(app), SetUpList(app, invocation),
      SetUpCat(app),      SetUpStat(app), SetUpRecover(app),
      SetUpVersions(app), SetUpDemo(app), SetUpMount(app)};
  // Each command answers -V too, as forensic tools do; where --version
  // names a version of a file (cat, recover) only -V prints the program's.
  for (CLI::App* command : app.get_subcommands({}))
    command->set_version_flag(command->get_option_no_throw("--version") ? "-V" : "-V,--version",
                              "refsdig " REFSDIG_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? kExitSuccess : kExitUsage;
  }
  // Listings run to tens of megabytes: into a file or a pipe they go a
  // megabyte a write, not four kilobytes. A terminal keeps its lines. The
  // buffer is given, as the C library sizes one of its own by the device.
  static char stdoutBuffer[1 << 20];
  if (::isatty(STDOUT_FILENO) != 1) std::setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof stdoutBuffer);
  InstallStopHandler();
  // Under a file-size limit a write then fails with EFBIG, which recovery
  // reports and cleans up after, instead of the signal ending the program
  // in the middle of a file.
  std::signal(SIGXFSZ, SIG_IGN);
  int status = kExitFailure;
  try {
    for (const Runner& run : runners) {
      const int result = run();
      if (result >= 0) {
        status = result;
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "refsdig: out of memory\n");
    status = kExitFailure;
  } catch (const std::system_error& error) {
    // The formatting library throws when a write to stdout fails.
    if (std::ferror(stdout))
      std::fprintf(stderr, "refsdig: writing to stdout failed: %s\n",
                   error.code().message().c_str());
    else
      std::fprintf(stderr, "refsdig: %s\n", error.what());
    return kExitFailure;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "refsdig: %s\n", error.what());
    status = kExitFailure;
  }
  status = FinishReading(status, invocation);
  // A listing that did not reach its reader is a failure, whatever came
  // before: a full disk or a closed pipe behind stdout.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    const int error = errno;
    std::fprintf(stderr, "refsdig: writing to stdout failed%s%s\n", error ? ": " : "",
                 error ? std::strerror(error) : "");
    return kExitFailure;
  }
  if (StopRequested() && status != kExitFailure && status != kExitUsage) status = kExitInterrupted;
  return status;
}

}  // namespace refsdig::host
