// Runs independent pieces of work on a few threads, this one among them.
// For work after a search, when the library is no longer being called: a
// listing's tree sorts thousands of folders, each on its own.
#pragma once

#include <cstddef>
#include <functional>

namespace refsdig::host {

// Four threads are most of what sorting and short lines gain: beyond them
// the hand-overs cost what the threads save.
constexpr unsigned kMostThreads = 4;

// How many threads `pieces` pieces of work are spread over: one a piece, no
// more than the machine's processors and no more than `most`, at least one.
unsigned ThreadsFor(std::size_t pieces, unsigned most = kMostThreads);

// Does piece `i` of the work; one per thread, so it may keep scratch.
using PieceWorker = std::function<void(std::size_t piece)>;

// Calls a worker for every piece below `count`, each piece once, on up to
// four threads; `makeWorker` is called on this thread, once per thread.
// Without threads to spare, this thread does every piece. An exception a
// worker throws is thrown here once every thread is done.
void ForEachInParallel(std::size_t count, const std::function<PieceWorker()>& makeWorker);

}  // namespace refsdig::host
