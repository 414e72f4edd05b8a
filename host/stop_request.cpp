/*
 * Keeps one process-wide stop flag, set by the SIGINT handler, by RequestStop or by a step count
 * from the environment, and polled through StopRequested.
 */
#include "host/stop_request.h"

#include <csignal>
#include <cstdlib>
#include <string>

namespace refsdig::host {
namespace {

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void OnInterrupt(int) {
  stopRequested = 1;
  // The next Ctrl-C is not caught: it ends the program.
  std::signal(SIGINT, SIG_DFL);
}

std::uint64_t StepsBeforeStop() {
  // The environment is read once, on the first call; unset, empty or unparsable text gives 0,
  // which turns the step limit off.
  static const std::uint64_t steps = [] {
    const char* text = std::getenv("REFSDIG_STOP_AFTER");
    if (!text || !*text) return std::uint64_t{0};
    try {
      return static_cast<std::uint64_t>(std::stoull(text));
    } catch (...) {
      return std::uint64_t{0};
    }
  }();
  return steps;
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

void CountStepTowardsStop() {
  static std::uint64_t steps = 0;
  const std::uint64_t limit = StepsBeforeStop();
  // With a limit of 3, the third step and each later one request the stop.
  if (limit != 0 && ++steps >= limit) RequestStop();
}

}  // namespace refsdig::host
