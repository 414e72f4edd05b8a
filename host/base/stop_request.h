// Ctrl-C: the first one asks the running search to stop (what was found so
// far is still listed or recovered); a second one ends the program at once.
// Recovery after a stopped search is a stage of its own: it re-arms the
// handler, so that Ctrl-C then stops the copying as gently, and one more
// ends the program.
#pragma once

#include <cstdint>

namespace refsdig::host {

void InstallStopHandler();
[[nodiscard]] bool StopRequested();
void RequestStop();
// Forgets a stop that has been acted on and catches the next Ctrl-C again.
void ResumeAfterStop();

// The moments where the searches and the recovery pass a point a Ctrl-C
// could come at. The tool itself only passes them; a program that runs the
// tool's entry point (the tests' driver) may install a trigger that asks
// for the stop at a chosen one, as a Ctrl-C right then would.
enum class StopPoint : std::uint8_t {
  kSearchStep,     // a metadata block walked, a range of the image scanned
  kFileRecovered,  // a file copied out
  // Bytes of a file written, the file not yet finished (nor, where the
  // file system allows, under its name); passed on the writers' threads
  // too (a trigger may end the process there, as a kill would).
  kFileBytesWritten,
};

class StopTrigger {
 public:
  virtual ~StopTrigger() = default;
  // Whether the stop is asked for at this point. Called on any thread, and
  // in a child process forked beside the scan, with the child's own copy.
  virtual bool StopsAt(StopPoint point) = 0;
};

// `trigger` is the caller's and outlives every search and recovery; it is
// installed before any of them starts, and none takes it away.
void InstallStopTrigger(StopTrigger* trigger);
// Asks for the stop when the installed trigger, if any, says so.
void PassStopPoint(StopPoint point);

}  // namespace refsdig::host
