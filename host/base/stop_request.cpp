#include "host/base/stop_request.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

namespace refsdig::host {
namespace {

// Set by a signal handler and read by every thread, so atomic; lock-free is
// what makes it safe to set from the handler.
std::atomic<int> stopRequested = 0;
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
  stopRequested = 1;
  // The next Ctrl-C is not caught: it ends the program.
  std::signal(SIGINT, SIG_DFL);
}

std::uint64_t CountFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return 0;
  try {
    return static_cast<std::uint64_t>(std::stoull(text));
  } catch (...) {
    return 0;
  }
}

void Count(std::uint64_t& counted, std::uint64_t limit) {
  if (limit != 0 && ++counted == limit) RequestStop();
}

}  // namespace

void InstallStopHandler() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

bool StopRequested() { return stopRequested != 0; }

void RequestStop() { stopRequested = 1; }

void ResumeAfterStop() {
  stopRequested = 0;
  InstallStopHandler();
}

void CountStepTowardsStop() {
  static const std::uint64_t limit = CountFromEnvironment("REFSDIG_STOP_AFTER");
  static std::uint64_t steps = 0;
  Count(steps, limit);
}

void CountFileTowardsStop() {
  static const std::uint64_t limit = CountFromEnvironment("REFSDIG_STOP_AFTER_FILES");
  static std::uint64_t files = 0;
  Count(files, limit);
}

}  // namespace refsdig::host
