// A few threads that make and write the files of a recovery, so that the
// file system's cost of making many small files (most of a recovery's time)
// is paid on several at once. They touch no library object and no image:
// the caller reads each file's bytes first and hands them over whole. Each
// job's file is made unnamed (O_TMPFILE) in a folder the caller made and
// only once whole (its bytes written, its times set) linked in under the
// name the caller chose or, should that be taken after all, the next
// numbered one: a process killed midway leaves no part of a file, as the
// kernel drops an unnamed file with its last descriptor. Where the file
// system makes no unnamed files (FAT, exFAT, some network file systems),
// each is made with O_EXCL under its name from the first, and removed
// should a write fail.
// The writers hold the jobs, and each job its folder, until the caller
// takes the job back: no job or folder goes while a writer may reach it.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "host/base/task_group.h"
#include "host/recovery/descriptor.h"

namespace refsdig::host {

// A folder of the recovery, open while a job or a line in it needs it.
using SharedFolder = std::shared_ptr<const Descriptor>;
// Access and modification times, as futimens takes them.
using FileTimes = std::array<struct timespec, 2>;

// What the file system a recovery writes to was found to refuse, shared by
// all of the recovery's jobs.
struct OutputFileSystem {
  // Cleared at the first unnamed file refused, for the rest of the
  // recovery: all its folders lie on that file system.
  std::atomic<bool> unnamedFiles = true;
  // Whether a descriptor can be linked as it is, which is quicker than
  // through its link in /proc.
  std::atomic<bool> linksByDescriptor = true;
};

struct WriteJob {
  // Set by the caller.
  std::uint64_t sequence = 0;                // jobs after an abandoned one are skipped
  SharedFolder folder;                       // where the file is made
  std::shared_ptr<OutputFileSystem> output;  // the recovery's, whose jobs share it
  std::string safeName;                      // what the name is numbered from
  unsigned number = 1;                       // the name to try first: 1 is safeName itself
  std::vector<std::uint8_t> bytes;
  FileTimes times{};

  // Set by the writer, which allocates nothing the caller frees (nor frees
  // what the caller allocated): the allocator's locks would be fought over
  // file by file. `number` becomes that of the name given.
  bool created = false;  // the file is finished under its name
  bool skipped = false;  // after an abandoned job: nothing was made
  bool unnamed = false;  // made unnamed, to be linked in once whole
  int openError = 0;     // errno of making the file or of giving it its name
  int writeError = 0;    // errno of writing it; the part written was removed
  std::atomic<bool> done = false;

  [[nodiscard]] int Directory() const { return folder->Get(); }
};

// Mode and numbering of what a recovery makes.
inline constexpr mode_t kRecoveredFileMode = 0644;
inline constexpr unsigned kMaxNumberedNames = 10000;

// Errors of making or writing a file after which nothing more can be
// written; others (a name the target refuses) fail that one file only. Out
// of descriptors, every later file and folder would fail the same way.
inline bool EndsAllWriting(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO || error == EROFS ||
         error == EMFILE || error == ENFILE;
}

// 0, or the errno of the write that failed; `wrote` counts what was
// written before it.
int WriteAll(int fd, std::span<const std::uint8_t> bytes, std::size_t& wrote);

// The name the job's file was given (or is to be tried first).
std::string NameOf(const WriteJob& job);

// Makes the job's file, unnamed where the file system can (or named,
// numbering on while the name is taken): its descriptor, or -1 with
// `openError` set.
int CreateFile(WriteJob& job);
// After a write error: closes the file and removes it, part written and all.
void DropFile(WriteJob& job, int fd);
// Once its bytes are written: sets the file's times, links it in under its
// name (numbering on while that is taken) if it is unnamed, and closes it.
// `created` once it is there; otherwise `openError` is set and nothing is.
void FinishFile(WriteJob& job, int fd);

// Makes and writes one job on the calling thread.
void WriteJobNow(WriteJob& job);

class FileWriters {
 public:
  // With `threads` 0 (or when no thread can be started) every job is done
  // on the caller's thread as it is submitted.
  explicit FileWriters(unsigned threads);

  [[nodiscard]] unsigned Threads() const { return group_.Threads(); }
  // Hands `job` to one of the writers, chosen by `writer` (any number):
  // jobs given to one writer are done in the order given.
  void Submit(unsigned writer, std::unique_ptr<WriteJob> job);
  // A job the caller did itself, held in its place among those handed over.
  void Keep(std::unique_ptr<WriteJob> job);
  // Whether the oldest job held is done; false when none is held.
  [[nodiscard]] bool OldestDone() const;
  // The oldest job held, once it is done: jobs come back in the order they
  // were submitted or kept. None when none is held.
  std::unique_ptr<WriteJob> TakeOldest();
  // Jobs with a later sequence than `sequence` are skipped from now on.
  void AbandonAfter(std::uint64_t sequence) { group_.State().AbandonAfter(sequence); }
  [[nodiscard]] bool Abandoned() const {
    return group_.State().abandonAfter.load() != std::numeric_limits<std::uint64_t>::max();
  }

 private:
  // Each writer sleeps on its own, and is woken only when it sleeps: a
  // hundred thousand small files must not cost a hundred thousand wake-ups
  // of every thread.
  struct Writer {
    std::deque<WriteJob*> queue;
    std::condition_variable wake;
    bool sleeping = false;
  };

  // What the writer threads share with the caller.
  struct Crew {
    explicit Crew(unsigned writers) : writers(writers) {}
    // The writers end once their queues are empty, and skip what is left
    // in them: a file made then would have no line in the list.
    void Close() noexcept;
    void Run(unsigned writer);
    void Do(WriteJob& job);
    void AbandonAfter(std::uint64_t sequence);

    std::mutex mutex;
    // One for each thread that may start, made before any does. A Writer
    // cannot move, so this cannot be resized while threads read it.
    std::vector<Writer> writers;
    bool closing = false;
    // The job the caller waits for: whoever finishes it tells it.
    std::atomic<const WriteJob*> awaited{nullptr};
    std::condition_variable finished;
    std::atomic<std::uint64_t> abandonAfter{std::numeric_limits<std::uint64_t>::max()};
    // Every job submitted or kept and not yet taken back, in that order:
    // the caller's alone, held here so that the jobs go only after the
    // threads that write them.
    std::deque<std::unique_ptr<WriteJob>> held;
  };
  static_assert(!std::is_move_constructible_v<Writer>);

  TaskGroup<Crew> group_;
};

}  // namespace refsdig::host
