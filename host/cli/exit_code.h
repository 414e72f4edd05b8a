// What the program's exit status means.
#pragma once

namespace refsdig::host {

enum ExitCode : int {
  kExitSuccess = 0,
  kExitFailure = 1,
  kExitUsage = 2,
  kExitIncomplete = 3,     // finished, but some files are short or missing
  kExitInterrupted = 130,  // Ctrl-C; outputs were flushed first
};

}  // namespace refsdig::host
