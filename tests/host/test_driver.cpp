// The refsdig program with the seams its tests need, built only with the
// tests: a stop asked for at the N-th search step or once the N-th file is
// recovered (as a Ctrl-C at that moment would), a SIGKILL at the N-th
// search step (as a crash or a power cut between two ranges of a scan
// would) or once bytes of files are written for the N-th time, and the walks that tell live from
// deleted run in one place only, byte ranges of the image that fail to
// read as bad sectors do (each --fail-reads adds one), and a log of every
// read of the image, one "OFFSET LENGTH" line each. The seams come first,
// up to `--`; what follows is refsdig's own command line.
//   refsdig_test_driver [--stop-after-steps N] [--stop-after-files N]
//                       [--kill-after-steps N] [--kill-after-writes N] [--live-walk beside|after]
//                       [--fail-reads OFFSET:LENGTH]... [--log-reads FILE]
//                       -- COMMAND ARGS...
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/base/stop_request.h"
#include "host/cli/program.h"
#include "host/image/failing_reads.h"
#include "host/session/forked_walks.h"

namespace refsdig::host {
namespace {

// Fires once, at the N-th pass of its point; 0 never fires.
class StopAfterCounts final : public StopTrigger {
 public:
  bool StopsAt(StopPoint point) override {
    if (point == StopPoint::kFileBytesWritten) {
      if (Fires(writes)) ::kill(::getpid(), SIGKILL);
      return false;
    }
    if (point == StopPoint::kSearchStep && Fires(killSteps)) ::kill(::getpid(), SIGKILL);
    return Fires(point == StopPoint::kSearchStep ? steps : files);
  }

  struct Count {
    std::uint64_t limit = 0;
    std::atomic<std::uint64_t> passed = 0;
  };
  Count steps;
  Count files;
  Count killSteps;
  Count writes;

 private:
  static bool Fires(Count& count) { return count.limit != 0 && ++count.passed == count.limit; }
};

int Usage(const char* why) {
  std::fprintf(stderr,
               "refsdig_test_driver: %s\nusage: refsdig_test_driver [--stop-after-steps N] "
               "[--stop-after-files N] [--kill-after-steps N] [--kill-after-writes N] [--live-walk "
               "beside|after] "
               "[--fail-reads OFFSET:LENGTH]... [--log-reads FILE] -- COMMAND ARGS...\n",
               why);
  return 2;
}

}  // namespace
}  // namespace refsdig::host

int main(int argc, char** argv) {
  using namespace refsdig::host;
  static StopAfterCounts trigger;
  std::vector<FailingReads> failing;
  int at = 1;
  for (; at < argc && std::string_view(argv[at]) != "--"; at += 2) {
    if (at + 1 >= argc) return Usage("a seam without its value");
    const std::string_view seam = argv[at];
    const std::string value = argv[at + 1];
    if (seam == "--stop-after-steps") {
      trigger.steps.limit = std::strtoull(value.c_str(), nullptr, 10);
    } else if (seam == "--stop-after-files") {
      trigger.files.limit = std::strtoull(value.c_str(), nullptr, 10);
    } else if (seam == "--kill-after-steps") {
      trigger.killSteps.limit = std::strtoull(value.c_str(), nullptr, 10);
    } else if (seam == "--kill-after-writes") {
      trigger.writes.limit = std::strtoull(value.c_str(), nullptr, 10);
    } else if (seam == "--live-walk" && (value == "beside" || value == "after")) {
      ChooseLiveWalkPlace(value == "beside" ? LiveWalkPlace::kBesideOnly
                                            : LiveWalkPlace::kAfterOnly);
    } else if (seam == "--fail-reads") {
      char* end = nullptr;
      const std::uint64_t offset = std::strtoull(value.c_str(), &end, 10);
      if (*end != ':') return Usage("--fail-reads takes OFFSET:LENGTH");
      failing.push_back({offset, std::strtoull(end + 1, nullptr, 10)});
    } else if (seam == "--log-reads") {
      if (!LogReadsTo(value)) return Usage("--log-reads cannot open its file");
    } else {
      return Usage("an unknown seam");
    }
  }
  if (at >= argc) return Usage("no `--` before the command");
  InstallStopTrigger(&trigger);
  FailReadsIn(std::move(failing));
  // refsdig's own arguments, under the driver's name.
  std::vector<char*> args = {argv[0]};
  args.insert(args.end(), argv + at + 1, argv + argc);
  args.push_back(nullptr);
  return RunRefsdig(static_cast<int>(args.size() - 1), args.data());
}
