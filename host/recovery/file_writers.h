// A few threads that make and write the files of a recovery, so that the
// file system's cost of making many small files (most of a recovery's time)
// is paid on several at once. They touch no library object and no image:
// the caller reads each file's bytes first and hands them over whole. Each
// job is made with O_EXCL in a folder the caller made, under the name the
// caller chose or, should that be taken after all, the next numbered one.
#pragma once

#include <sys/types.h>
#include <time.h>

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
#include <thread>
#include <vector>

namespace refsdig::host {

struct WriteJob {
  // Set by the caller.
  std::uint64_t sequence = 0;  // jobs after an abandoned one are skipped
  int directory = -1;          // stays open until the job is done
  std::string safeName;        // what the name is numbered from
  unsigned number = 1;         // the name to try first: 1 is safeName itself
  std::vector<std::uint8_t> bytes;
  struct timespec times[2] = {};  // access and modification, as futimens takes them

  // Set by the writer, which allocates nothing the caller frees (nor frees
  // what the caller allocated): the allocator's locks would be fought over
  // file by file. `number` becomes that of the name made.
  bool created = false;
  bool skipped = false;  // after an abandoned job: nothing was made
  int openError = 0;     // errno of making the file
  int writeError = 0;    // errno of writing it; the part written was removed
  std::atomic<bool> done = false;
};

// Mode and numbering of what a recovery makes.
inline constexpr mode_t kRecoveredFileMode = 0644;
inline constexpr unsigned kMaxNumberedNames = 10000;

// Errors of making or writing a file after which nothing more can be
// written; others (a name the target refuses) fail that one file only.
inline bool EndsAllWriting(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO || error == EROFS;
}

// 0, or the errno of the write that failed; `wrote` counts what was
// written before it.
int WriteAll(int fd, std::span<const std::uint8_t> bytes, std::size_t& wrote);

// The name the job's file was made under (or is to be tried first).
std::string NameOf(const WriteJob& job);

// Makes the job's file (numbering on while the name is taken): its
// descriptor, or -1 with `openError` set.
int CreateFile(WriteJob& job);

// Makes and writes one job on the calling thread.
void WriteJobNow(WriteJob& job);

class FileWriters {
 public:
  // With `threads` 0 (or when no thread can be started) every job is done
  // on the caller's thread as it is submitted.
  explicit FileWriters(unsigned threads);
  ~FileWriters();
  FileWriters(const FileWriters&) = delete;
  FileWriters& operator=(const FileWriters&) = delete;

  [[nodiscard]] unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }
  // Jobs given to one writer are done in the order given. The job must
  // live until Wait returns for it.
  void Submit(unsigned writer, WriteJob& job);
  void Wait(const WriteJob& job);
  // Jobs with a later sequence than `sequence` are skipped from now on.
  void AbandonAfter(std::uint64_t sequence);
  [[nodiscard]] bool Abandoned() const {
    return abandonAfter_.load() != std::numeric_limits<std::uint64_t>::max();
  }

 private:
  void Run(unsigned writer);
  void Do(WriteJob& job);

  // Each writer sleeps on its own, and is woken only when it sleeps: a
  // hundred thousand small files must not cost a hundred thousand wake-ups
  // of every thread.
  struct Writer {
    std::deque<WriteJob*> queue;
    std::condition_variable wake;
    bool sleeping = false;
  };
  std::mutex mutex_;
  std::vector<std::unique_ptr<Writer>> writers_;
  bool closing_ = false;
  // The job the caller waits for: whoever finishes it tells it.
  std::atomic<const WriteJob*> awaited_{nullptr};
  std::condition_variable finished_;
  std::atomic<std::uint64_t> abandonAfter_{std::numeric_limits<std::uint64_t>::max()};
  std::vector<std::thread> threads_;
};

}  // namespace refsdig::host
