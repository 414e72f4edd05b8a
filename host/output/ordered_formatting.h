// Formats a listing's entries on several threads and writes them in order.
// The entries are cut into chunks; each chunk is formatted by one worker
// into a buffer of its own, and the buffers are written one after another
// as they come ready, so the bytes are those one thread would have written.
// A million entries make hundreds of megabytes of JSON: formatting them is
// most of a listing's time once the search is over.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "host/base/task_group.h"

namespace refsdig::host {

// Appends the lines of `entries` (items of the listing, in order) to `out`.
// Each worker calls its own formatter only, so a formatter may keep scratch
// buffers; what every formatter reads must not change while they run.
using ChunkFormatter = std::function<void(std::span<const std::size_t> entries, std::string& out)>;

// Writes the lines of every entry to `out`, in order, formatted on up to
// `mostThreads` workers. `makeFormatter` is called on this thread, once per
// worker. Writing stops after the first
// write that fails (the stream's error stays set for the caller to report);
// an exception a formatter throws is thrown here once every worker is done.
void WriteInOrder(std::FILE* out, std::span<const std::size_t> entries,
                  const std::function<ChunkFormatter()>& makeFormatter,
                  unsigned mostThreads = kMostThreads);

}  // namespace refsdig::host
