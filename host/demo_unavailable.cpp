// `refsdig demo` in a build without the image writer.
#include <fmt/format.h>

#include "host/command_line.h"
#include "host/exit_code.h"

namespace refsdig::host {

Runner SetUpDemo(CLI::App& app) {
  CLI::App* command = app.add_subcommand("demo", "write a sample disk, search, list and recover it");
  command->add_option("DIR", "where to write it");
  return [command]() -> int {
    if (!command->parsed()) return -1;
    fmt::print(stderr, "refsdig: this build has no image writer, so there is no demo\n");
    return kExitFailure;
  };
}

}  // namespace refsdig::host
