// Work on threads: every piece is done once, a failure reaches the caller
// and ends the others' work, and no thread outlives the state it shares.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "host/base/task_group.h"

namespace refsdig::host {
namespace {

TEST(ForEachInParallel, DoesEveryPieceOnceWithAWorkerPerThread) {
  for (const std::size_t count : {0, 1, 2, 3, 5, 64, 10'000}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> done(count);
    unsigned made = 0;
    ForEachInParallel(count, [&]() -> PieceWorker {
      ++made;  // on this thread only
      return [&done](std::size_t piece) { done[piece].fetch_add(1); };
    });
    for (std::size_t piece = 0; piece < count; ++piece) EXPECT_EQ(done[piece].load(), 1) << piece;
    EXPECT_LE(made, kMostThreads);
    EXPECT_EQ(made, count == 0 ? 0U : ThreadsFor(count));
  }
}

TEST(ForEachInParallel, AWorkerFailureReachesTheCaller) {
  for (const std::size_t failing : {0, 7, 999}) {
    SCOPED_TRACE(failing);
    std::vector<std::atomic<int>> done(1000);
    const auto run = [&] {
      ForEachInParallel(done.size(), [&]() -> PieceWorker {
        return [&, failing](std::size_t piece) {
          if (piece == failing) throw std::runtime_error("piece failed");
          done[piece].fetch_add(1);
        };
      });
    };
    EXPECT_THROW(run(), std::runtime_error);
    for (std::size_t piece = 0; piece < done.size(); ++piece) EXPECT_LE(done[piece].load(), 1);
  }
}

// Tasks that wait until the state is closed, and a count of those still
// running, which the state reads as it goes.
class Gate {
 public:
  explicit Gate(std::atomic<int>& leftRunning) : leftRunning_(leftRunning) {}
  ~Gate() { EXPECT_EQ(running_, 0) << "a thread outlived the state it shares"; }

  void Close() noexcept {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  void Wait(bool fail) {
    std::unique_lock lock(mutex_);
    ++running_;
    changed_.notify_all();
    if (fail) {
      --running_;
      throw std::runtime_error("task failed");
    }
    changed_.wait(lock, [this] { return closed_; });
    --running_;
    leftRunning_ = running_;
  }
  void AwaitRunning(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ >= count; });
  }
  void Reopen() { closed_ = false; }  // between groups of threads

 private:
  std::atomic<int>& leftRunning_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  bool closed_ = false;
};

TEST(TaskGroup, ClosesAndJoinsBeforeItsStateGoes) {
  std::atomic<int> leftRunning{-1};
  {
    TaskGroup<Gate> group(leftRunning);
    for (unsigned i = 0; i < 3; ++i)
      ASSERT_TRUE(group.Start([](Gate& gate, unsigned) { gate.Wait(false); }, i));
    group.State().AwaitRunning(3);
    EXPECT_EQ(group.Threads(), 3U);
    // Never joined: the group's end closes the gate, and Gate's destructor
    // checks that no task is still in it.
  }
  EXPECT_EQ(leftRunning.load(), 0);
}

TEST(TaskGroup, AFailedTaskClosesTheStateAndJoinThrowsOnceThenStartsAgain) {
  std::atomic<int> leftRunning{-1};
  TaskGroup<Gate> group(leftRunning);
  ASSERT_TRUE(group.Start([](Gate& gate, unsigned) { gate.Wait(false); }, 0));
  group.State().AwaitRunning(1);
  // The waiting task ends only because the failure closes the gate.
  ASSERT_TRUE(group.Start([](Gate& gate, unsigned) { gate.Wait(true); }, 1));
  EXPECT_THROW(group.Join(), std::runtime_error);
  EXPECT_EQ(group.Threads(), 0U);
  EXPECT_EQ(leftRunning.load(), 0);

  group.State().Reopen();
  ASSERT_TRUE(group.Start([](Gate& gate, unsigned) { gate.Wait(false); }, 0));
  group.State().AwaitRunning(1);
  EXPECT_NO_THROW(group.Join());
}

}  // namespace
}  // namespace refsdig::host
