// A mounted tree served through libfuse's low-level interface, in the
// foreground or as a daemon, until it is unmounted or the process is told
// to end (Ctrl-C, SIGTERM, SIGHUP), when it unmounts itself.
#pragma once

#include <functional>
#include <string>

#include "host/mount/mounted_tree.h"

namespace refsdig::host {

struct FuseMountOptions {
  std::string mountPoint;
  bool daemon = false;  // detach once mounted; the command returns then
  bool debug = false;   // libfuse's trace of every request, on stderr
  // Called once the mount is in place, before a daemon detaches.
  std::function<void()> mounted;
};

// Returns 0 once unmounted; otherwise says on stderr why it could not mount
// and returns 1. A daemon's parent returns 0 from inside, once the child
// has mounted; it never comes back here.
int ServeOverFuse(MountedTree& tree, const FuseMountOptions& options);

}  // namespace refsdig::host
