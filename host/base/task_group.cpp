/*
 * Spreads numbered pieces of work over a few threads and brings the first failure back to the
 * caller. ForEachInParallel builds one worker per thread, and all of them draw from one shared
 * counter, so a slow piece holds up only its own thread. A worker's exception closes the counter
 * and is thrown again after the join.
 */
#include "host/base/task_group.h"

#include <algorithm>
#include <atomic>

namespace refsdig::host {

// 2 pieces on 8 processors give 2 threads. hardware_concurrency may return 0 when it cannot tell,
// which counts as 1.
unsigned ThreadsFor(std::size_t pieces, unsigned most) {
  return static_cast<unsigned>(
      std::min<std::size_t>({std::max(1U, std::thread::hardware_concurrency()), std::max(1U, most),
                             std::max<std::size_t>(pieces, 1)}));
}

void GroupThreads::Fail(std::exception_ptr failure) noexcept {
  const std::lock_guard lock(failureMutex_);
  if (!failure_) failure_ = std::move(failure);
}

std::exception_ptr GroupThreads::JoinAll() noexcept {
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  const std::lock_guard lock(failureMutex_);
  return std::exchange(failure_, nullptr);
}

namespace {

// The pieces still to do and a worker for each thread.
class Pieces {
 public:
  Pieces(std::size_t count, std::vector<PieceWorker> workers)
      : count_(count), workers_(std::move(workers)) {}

  void Close() noexcept { closed_.store(true, std::memory_order_relaxed); }
  // Takes pieces until none is left, or another worker failed.
  void Work(unsigned worker) {
    // fetch_add gives each number to one worker. With a count of 3 and two workers, 0, 1 and 2 go
    // out once each, and drawing 3 or 4 ends a worker.
    for (std::size_t piece; !closed_.load(std::memory_order_relaxed) &&
                            (piece = next_.fetch_add(1, std::memory_order_relaxed)) < count_;)
      workers_[worker](piece);
  }

 private:
  const std::size_t count_;
  const std::vector<PieceWorker> workers_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace

void ForEachInParallel(std::size_t count, const std::function<PieceWorker()>& makeWorker) {
  if (count == 0) return;
  const unsigned threads = ThreadsFor(count);
  std::vector<PieceWorker> workers;
  workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers.push_back(makeWorker());
  TaskGroup<Pieces> group(count, std::move(workers));
  // Number 0 is this thread's, which works until no piece is left, so a refused thread costs time
  // but no piece.
  for (unsigned worker = 1; worker < threads; ++worker)
    if (!group.Start([](Pieces& pieces, unsigned number) { pieces.Work(number); }, worker)) break;
  // Should this thread's worker throw, the group closes and joins as the
  // exception leaves.
  group.State().Work(0);
  group.Join();
}

}  // namespace refsdig::host
