// Ctrl-C: the first one asks the running search to stop (what was found so
// far is still listed or recovered); a second one ends the program at once.
#pragma once

#include <cstdint>

namespace refsdig::host {

void InstallStopHandler();
[[nodiscard]] bool StopRequested();
void RequestStop();

// For tests of the stop path: REFSDIG_STOP_AFTER=N in the environment makes
// the N-th progress step request a stop, as a Ctrl-C at that moment would.
void CountStepTowardsStop();

}  // namespace refsdig::host
