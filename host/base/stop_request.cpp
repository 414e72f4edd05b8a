#include "host/base/stop_request.h"

#include <atomic>
#include <csignal>

namespace refsdig::host {
namespace {

// Set by a signal handler and read by every thread, so atomic; lock-free is
// what makes it safe to set from the handler.
std::atomic<int> stopRequested = 0;
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<StopTrigger*> installedTrigger = nullptr;

extern "C" void OnInterrupt(int) {
  stopRequested = 1;
  // The next Ctrl-C is not caught: it ends the program.
  std::signal(SIGINT, SIG_DFL);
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

void InstallStopTrigger(StopTrigger* trigger) { installedTrigger = trigger; }

void PassStopPoint(StopPoint point) {
  StopTrigger* trigger = installedTrigger.load(std::memory_order_acquire);
  if (trigger && trigger->StopsAt(point)) RequestStop();
}

}  // namespace refsdig::host
