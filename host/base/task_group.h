// The one way the tool runs work on threads: a group of threads and the
// state they share, owned together by one TaskGroup. A task is a plain
// function, handed that state and the number it was started with: it
// captures nothing, so what it touches is the group's own state (and what
// that state was built to point at, which outlives the group). The group
// closes the state and joins its threads in its destructor, before the
// state goes, so no thread outlives what it touches whatever order the
// group's owner declares its members in.
//
// A group lives for one piece of work, never for the program: the tool
// forks a child only while it runs a single thread (forked_child.h), so no
// thread may wait idle between one job and the next.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace refsdig::host {

// Four threads are most of what sorting and short lines gain: beyond them
// the hand-overs cost what the threads save.
constexpr unsigned kMostThreads = 4;

// How many threads `pieces` pieces of work are spread over: one a piece, no
// more than the machine's processors and no more than `most`, at least one.
unsigned ThreadsFor(std::size_t pieces, unsigned most = kMostThreads);

// What a group's threads share. Close tells every task to end soon, waiting
// for nothing but the state's own locks: the group calls it before it joins
// its threads, and when a task lets an exception out, so that the others do
// not wait for work that will never come. It may be called more than once,
// from any thread.
template <typename Shared>
concept SharedByTasks = requires(Shared& shared) {
  { shared.Close() }
  noexcept;
};

// The threads of a group and the first exception one of its tasks let out.
class GroupThreads {
 public:
  GroupThreads() = default;
  GroupThreads(const GroupThreads&) = delete;
  GroupThreads& operator=(const GroupThreads&) = delete;
  // Joins what is left; the group has closed its state before.
  ~GroupThreads() { JoinAll(); }

  // False when the system gives no thread.
  template <typename Body>
  bool Start(Body&& body) {
    try {
      threads_.emplace_back(std::forward<Body>(body));
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  [[nodiscard]] unsigned Count() const { return static_cast<unsigned>(threads_.size()); }
  // Keeps the first failure; later ones follow from it.
  void Fail(std::exception_ptr failure) noexcept;
  // Joins every thread; the first failure, which is then forgotten.
  std::exception_ptr JoinAll() noexcept;

 private:
  std::vector<std::thread> threads_;
  std::mutex failureMutex_;
  std::exception_ptr failure_;
};

template <SharedByTasks Shared>
class TaskGroup {
 public:
  using Task = void (*)(Shared& shared, unsigned number);

  // The state, built from `args`; no thread runs yet.
  template <typename... Args>
  explicit TaskGroup(Args&&... args) : shared_(std::forward<Args>(args)...) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // An exception a task let out and Join did not throw is dropped here.
  ~TaskGroup() { CloseAndJoin(); }

  // For the thread that owns the group; what the tasks also reach is the
  // state's to guard.
  Shared& State() { return shared_; }
  const Shared& State() const { return shared_; }

  // Runs task(State(), number) on a thread of its own; false, and nothing
  // started, when the system gives no thread: the caller then does with
  // fewer, or does the work itself.
  bool Start(Task task, unsigned number) {
    return threads_.Start([this, task, number] {
      try {
        task(shared_, number);
      } catch (...) {
        threads_.Fail(std::current_exception());
        shared_.Close();
      }
    });
  }
  // Threads started and not yet joined.
  [[nodiscard]] unsigned Threads() const { return threads_.Count(); }

  // Closes the state and waits for every thread, then throws the first
  // exception a task let out. The group may start threads again after.
  void Join() {
    if (std::exception_ptr failure = CloseAndJoin()) std::rethrow_exception(failure);
  }

 private:
  std::exception_ptr CloseAndJoin() noexcept {
    shared_.Close();
    return threads_.JoinAll();
  }

  Shared shared_;
  GroupThreads threads_;
};

// Does piece `i` of the work; one per thread, so it may keep scratch.
using PieceWorker = std::function<void(std::size_t piece)>;

// Calls a worker for every piece below `count`, each piece once, on up to
// four threads, this one among them; `makeWorker` is called on this thread,
// once per thread. Without threads to spare, this thread does every piece.
// An exception a worker throws ends the others' work and is thrown here
// once every thread is done.
void ForEachInParallel(std::size_t count, const std::function<PieceWorker()>& makeWorker);

}  // namespace refsdig::host
