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

// For tests of the stop path: REFSDIG_STOP_AFTER=N in the environment makes
// the N-th progress step of a search request a stop, as a Ctrl-C at that
// moment would; REFSDIG_STOP_AFTER_FILES=N does so once the N-th file is
// recovered. Each fires once.
void CountStepTowardsStop();
void CountFileTowardsStop();

}  // namespace refsdig::host
