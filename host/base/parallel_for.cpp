/*
 * Spreads numbered pieces over a few threads that draw the next index from one shared counter, so
 * a slow piece delays only its own thread. All workers are made before a thread starts, and the
 * caller works too. The first exception caught stops further draws and is rethrown after the
 * joins.
 */
#include "host/base/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace refsdig::host {
unsigned ThreadsFor(std::size_t pieces, unsigned most) {
  // hardware_concurrency may return 0 when the count is unknown, so it is raised to 1.
  return static_cast<unsigned>(
      std::min<std::size_t>({std::max(1U, std::thread::hardware_concurrency()), std::max(1U, most),
                             std::max<std::size_t>(pieces, 1)}));
}

void ForEachInParallel(std::size_t count, const std::function<PieceWorker()>& makeWorker) {
  const unsigned threads = count == 0 ? 0 : ThreadsFor(count);
  std::vector<PieceWorker> workers;
  workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) workers.push_back(makeWorker());

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failureMutex;
  std::exception_ptr failure;
  const auto work = [&](const PieceWorker& worker) {
    try {
      for (std::size_t piece; !failed.load(std::memory_order_relaxed) &&
                              (piece = next.fetch_add(1, std::memory_order_relaxed)) < count;)
        worker(piece);
    } catch (...) {
      const std::lock_guard lock(failureMutex);
      if (!failure) failure = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> started;
  for (unsigned i = 1; i < threads; ++i) {
    try {
      // Each thread holds a reference into `workers`, which must not grow from here on.
      started.emplace_back(work, std::cref(workers[i]));
    } catch (const std::system_error&) {
      break;  // the threads started, and this one, do the rest
    }
  }
  if (!workers.empty()) work(workers.front());
  // Threads use this function's locals, so all must end before it returns or throws.
  for (std::thread& thread : started) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace refsdig::host
