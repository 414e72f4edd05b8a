// Progress and stops for the Python package. The tool's layers stop on one
// process-wide flag, which a Ctrl-C or an installed trigger raises at each
// point a search or a recovery passes; here the trigger hands each such
// point to the caller's Python callback, which can stop the run by
// returning False or by raising, and turns a Ctrl-C that Python caught
// into the same stop. One run at a time, since the flag is shared.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

namespace refsdig::python {

// What the callback is given at each point.
struct ProgressPoint {
  std::string stage;  // "quick search", "complete search", "recovery"
  std::uint64_t steps = 0;
  std::optional<std::uint64_t> total;
};

// Installs the trigger once for the process; the module calls it at import.
void InstallPythonTrigger();

// One search or recovery with its callback (None: none). The caller holds
// the GIL when it makes one and when it ends; the run itself goes without.
// Runs take turns; one started from a callback of another is refused.
class ProgressRun {
 public:
  ProgressRun(pybind11::object callback, std::string stage, std::optional<std::uint64_t> total);
  ~ProgressRun();
  ProgressRun(const ProgressRun&) = delete;
  ProgressRun& operator=(const ProgressRun&) = delete;

  // Called with the GIL held at each point the run passes; true stops it.
  bool Step();
  // What the callback raised, or the KeyboardInterrupt Python caught, is
  // raised again here, once the run is over and the GIL held again.
  void RaiseIfFailed();

 private:
  pybind11::object callback_;
  ProgressPoint point_;
  std::optional<pybind11::error_already_set> error_;
  std::unique_lock<std::mutex> turn_;
};

// Forgets a stop acted on, leaving Python's own Ctrl-C handler in place.
void ClearStop();

}  // namespace refsdig::python
