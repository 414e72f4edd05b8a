#include "search_progress.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "host/base/stop_request.h"

namespace py = pybind11;

namespace refsdig::python {
namespace {

std::atomic<ProgressRun*> current = nullptr;
// Runs wait for their turn without the GIL, so that a run holding the
// turn can take the GIL for its callback.
std::mutex turns;
pid_t owner = 0;
// Set on the thread whose run holds the turn: a callback that starts
// another run there would wait for itself.
thread_local bool holdsTurn = false;

class PythonTrigger final : public host::StopTrigger {
 public:
  bool StopsAt(host::StopPoint point) override {
    // The writers' threads pass this one with every chunk: too often to
    // take the GIL for, and a file's copy is no place to stop anyway.
    if (point == host::StopPoint::kFileBytesWritten) return false;
    // The child the scan forks for its walks has the parent's memory but no
    // Python of its own to call.
    if (::getpid() != owner) return false;
    ProgressRun* run = current.load(std::memory_order_acquire);
    if (!run) return false;
    py::gil_scoped_acquire gil;
    return run->Step();
  }
};

PythonTrigger trigger;

}  // namespace

void InstallPythonTrigger() {
  owner = ::getpid();
  host::InstallStopTrigger(&trigger);
}

void ClearStop() {
  if (!host::StopRequested()) return;
  struct sigaction python {};
  ::sigaction(SIGINT, nullptr, &python);
  host::ResumeAfterStop();
  ::sigaction(SIGINT, &python, nullptr);
}

ProgressRun::ProgressRun(py::object callback, std::string stage, std::optional<std::uint64_t> total)
    : callback_(std::move(callback)), point_{std::move(stage), 0, total} {
  if (holdsTurn)
    throw std::runtime_error(
        "a search or recovery cannot start inside another's progress callback");
  {
    py::gil_scoped_release released;
    turn_ = std::unique_lock<std::mutex>(turns);
  }
  holdsTurn = true;
  ClearStop();
  current.store(this, std::memory_order_release);
}

ProgressRun::~ProgressRun() {
  current.store(nullptr, std::memory_order_release);
  holdsTurn = false;
  ClearStop();
}

bool ProgressRun::Step() {
  if (error_) return true;
  ++point_.steps;
  if (PyErr_CheckSignals() != 0) {
    error_.emplace();
    return true;
  }
  if (callback_.is_none()) return false;
  try {
    const py::object answer = callback_(point_);
    return answer.is(py::bool_(false));
  } catch (py::error_already_set& raised) {
    error_.emplace(std::move(raised));
    return true;
  }
}

void ProgressRun::RaiseIfFailed() {
  if (!error_) return;
  py::error_already_set raised = std::move(*error_);
  error_.reset();
  throw raised;
}

}  // namespace refsdig::python
