// The whole refsdig program as a function: it parses the command line, runs
// the command and returns the exit status. The tool's main is nothing else;
// the tests' driver installs its stop trigger and walk place and runs it too.
#pragma once

namespace refsdig::host {

// Called once per process, as a main would be.
int RunRefsdig(int argc, char** argv);

}  // namespace refsdig::host
