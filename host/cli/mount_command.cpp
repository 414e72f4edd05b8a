// `refsdig mount IMAGE MOUNTPOINT`: the found tree as a read-only file
// system, until it is unmounted or Ctrl-C.
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "host/cli/command_line.h"
#include "host/cli/exit_code.h"
#include "host/mount/fuse_mount.h"
#include "host/mount/mounted_tree.h"

namespace refsdig::host {
namespace {

struct MountOptions {
  ImageOptions image;
  FuseMountOptions fuse;
  bool foreground = false;  // the default; the flag is there for those who type it
  bool noVersions = false;
};

int RunMount(MountOptions options) {
  // Before a search that may take hours, not after it.
  std::error_code error;
  if (!std::filesystem::is_directory(options.fuse.mountPoint, error)) {
    fmt::print(stderr, "refsdig: {} is not a directory to mount at\n", options.fuse.mountPoint);
    return kExitFailure;
  }
  std::unique_ptr<ImageSource> image = OpenOrComplain(options.image.image);
  if (!image) return kExitFailure;
  TerminalProgress progress(options.image.quiet);
  options.image.versions = !options.noVersions;
  std::optional<SearchOutcome> outcome = SearchAsAsked(options.image, *image, progress, true);
  if (!outcome) return kExitFailure;
  // A search stopped by Ctrl-C was a wish to stop, not to mount half a tree.
  if (outcome->interrupted) return kExitInterrupted;
  MountSettings settings;
  settings.owner = ::getuid();
  settings.group = ::getgid();
  ::clock_gettime(CLOCK_REALTIME, &settings.mounted);
  MountedTree tree(*image, outcome->partitions, settings);
  options.fuse.mounted = [&options]() {
    fmt::print(stderr,
               "refsdig: {} is mounted read-only at {}{}; `fusermount3 -u {}`{} unmounts it\n",
               options.image.image, options.fuse.mountPoint,
               options.fuse.daemon ? " in the background" : "", options.fuse.mountPoint,
               options.fuse.daemon ? "" : " or Ctrl-C");
  };
  return ServeOverFuse(tree, options.fuse) == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace

Runner SetUpMount(CLI::App& app) {
  auto options = std::make_shared<MountOptions>();
  CLI::App* command = app.add_subcommand(
      "mount", "mount the found tree read-only (FUSE): deleted entries and versions included");
  AddImageOptionsTo(*command, options->image);
  command->add_option("MOUNTPOINT", options->fuse.mountPoint, "an empty directory to mount at")
      ->required();
  CLI::Option* foreground =
      command->add_flag("-f,--foreground", options->foreground, "stay in the foreground (default)");
  command
      ->add_flag("--daemon", options->fuse.daemon,
                 "run in the background once mounted; the command returns then")
      ->excludes(foreground);
  command->add_flag("--no-versions", options->noVersions,
                    "the quick search's tree, as ls lists it, without $Versions folders");
  command->add_flag("--fuse-debug", options->fuse.debug, "libfuse's trace of every request");
  return [options, command]() -> int { return command->parsed() ? RunMount(*options) : -1; };
}

}  // namespace refsdig::host
