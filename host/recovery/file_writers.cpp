#include "host/recovery/file_writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <new>
#include <string_view>

#include "host/base/stop_request.h"
#include "host/recovery/safe_name.h"

namespace refsdig::host {
namespace {

constexpr std::size_t kWakeBatch = 64;

// What open answers for O_TMPFILE where the file system (or the kernel)
// makes no unnamed files.
bool RefusesUnnamed(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Gives the unnamed file open on `fd` the name `name` in `dir`, never over
// anything: 0, or the errno (EEXIST when taken).
int LinkUnnamed(OutputFileSystem& output, int fd, int dir, const char* name) {
  if (output.linksByDescriptor.load(std::memory_order_relaxed)) {
    if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    // Some kernels let only the privileged link a descriptor, and say so
    // with ENOENT: asked once, as with unnamed files.
    if (errno != ENOENT) return errno;
    output.linksByDescriptor.store(false, std::memory_order_relaxed);
  }
  // The descriptor's link in /proc, which anyone may link.
  constexpr std::string_view kPrefix = "/proc/self/fd/";
  std::array<char, 32> path{};
  std::copy(kPrefix.begin(), kPrefix.end(), path.begin());
  // The last byte stays NUL.
  std::to_chars(path.data() + kPrefix.size(), path.data() + path.size() - 1, fd);
  return ::linkat(AT_FDCWD, path.data(), dir, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Makes the job's file under its name with O_EXCL, numbering on while the
// name is taken.
int CreateNamed(WriteJob& job) {
  for (unsigned n = job.number; n <= kMaxNumberedNames; ++n) {
    const std::string name = n == 1 ? job.safeName : NumberedName(job.safeName, n);
    const int fd =
        ::openat(job.Directory(), name.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRecoveredFileMode);
    if (fd >= 0) {
      job.number = n;
      return fd;
    }
    if (errno != EEXIST) {
      job.openError = errno;
      return -1;
    }
  }
  job.openError = EEXIST;
  return -1;
}

}  // namespace

int WriteAll(int fd, std::span<const std::uint8_t> bytes, std::size_t& wrote) {
  wrote = 0;
  while (!bytes.empty()) {
    const ssize_t step = ::write(fd, bytes.data(), bytes.size());
    if (step < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    wrote += static_cast<std::size_t>(step);
    bytes = bytes.subspan(static_cast<std::size_t>(step));
  }
  return 0;
}

std::string NameOf(const WriteJob& job) {
  return job.number == 1 ? job.safeName : NumberedName(job.safeName, job.number);
}

int CreateFile(WriteJob& job) {
  OutputFileSystem& output = *job.output;
  if (output.unnamedFiles.load(std::memory_order_relaxed)) {
    const int fd =
        ::openat(job.Directory(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kRecoveredFileMode);
    if (fd >= 0) {
      job.unnamed = true;
      return fd;
    }
    if (!RefusesUnnamed(errno)) {
      job.openError = errno;
      return -1;
    }
    // Asked once: every later file goes straight to its name, as a file
    // system without unnamed files takes it.
    output.unnamedFiles.store(false, std::memory_order_relaxed);
  }
  job.unnamed = false;
  return CreateNamed(job);
}

void DropFile(WriteJob& job, int fd) {
  ::close(fd);
  // Half a file looks like a whole one to whoever opens it; an unnamed one
  // went with its descriptor.
  if (!job.unnamed) ::unlinkat(job.Directory(), NameOf(job).c_str(), 0);
}

void FinishFile(WriteJob& job, int fd) {
  // The times are set last: writing moves them, linking does not.
  ::futimens(fd, job.times.data());
  int error = 0;
  if (job.unnamed) {
    error = EEXIST;
    try {
      for (unsigned n = job.number; n <= kMaxNumberedNames && error == EEXIST; ++n) {
        error = LinkUnnamed(*job.output, fd, job.Directory(),
                            (n == 1 ? job.safeName : NumberedName(job.safeName, n)).c_str());
        if (error == 0) job.number = n;
      }
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
    }
  }
  // Unlinked, the file goes with this.
  ::close(fd);
  if (error == 0)
    job.created = true;
  else
    job.openError = error;
}

void WriteJobNow(WriteJob& job) {
  const int fd = CreateFile(job);
  if (fd < 0) return;
  std::size_t wrote = 0;
  job.writeError = WriteAll(fd, job.bytes, wrote);
  if (job.writeError != 0) {
    DropFile(job, fd);
    return;
  }
  PassStopPoint(StopPoint::kFileBytesWritten);
  FinishFile(job, fd);
}

FileWriters::FileWriters(unsigned threads) : group_(threads) {
  for (unsigned i = 0; i < threads; ++i)
    // Fewer writers than asked, perhaps none: the caller's thread does the rest.
    if (!group_.Start([](Crew& crew, unsigned writer) { crew.Run(writer); }, i)) break;
}

void FileWriters::Crew::Close() noexcept {
  AbandonAfter(0);
  {
    const std::lock_guard lock(mutex);
    closing = true;
  }
  for (Writer& writer : writers) writer.wake.notify_one();
}

void FileWriters::Crew::Do(WriteJob& job) {
  if (job.sequence > abandonAfter.load()) {
    job.skipped = true;
    return;
  }
  try {
    WriteJobNow(job);
  } catch (const std::bad_alloc&) {
    // A name that could not be put together: that file fails, not the rest.
    if (!job.created) job.openError = ENOMEM;
  }
}

void FileWriters::Crew::AbandonAfter(std::uint64_t sequence) {
  std::uint64_t now = abandonAfter.load();
  while (sequence < now && !abandonAfter.compare_exchange_weak(now, sequence)) {
  }
}

void FileWriters::Submit(unsigned writer, std::unique_ptr<WriteJob> job) {
  Crew& crew = group_.State();
  WriteJob& handed = *job;
  crew.held.push_back(std::move(job));
  if (Threads() == 0) {
    crew.Do(handed);
    handed.done = true;
    return;
  }
  Writer& chosen = crew.writers[writer % Threads()];
  bool wake = false;
  {
    const std::lock_guard lock(crew.mutex);
    chosen.queue.push_back(&handed);
    // A writer that is quicker than the caller would otherwise sleep and
    // be woken for every file: it is woken for a batch, or when the caller
    // waits.
    wake = chosen.sleeping && chosen.queue.size() >= kWakeBatch;
  }
  if (wake) chosen.wake.notify_one();
}

void FileWriters::Keep(std::unique_ptr<WriteJob> job) {
  job->done = true;
  group_.State().held.push_back(std::move(job));
}

bool FileWriters::OldestDone() const {
  const std::deque<std::unique_ptr<WriteJob>>& held = group_.State().held;
  return !held.empty() && held.front()->done.load();
}

std::unique_ptr<WriteJob> FileWriters::TakeOldest() {
  Crew& crew = group_.State();
  if (crew.held.empty()) return nullptr;
  const WriteJob& job = *crew.held.front();
  if (!job.done.load()) {
    std::unique_lock lock(crew.mutex);
    for (Writer& writer : crew.writers)
      if (writer.sleeping && !writer.queue.empty()) writer.wake.notify_one();
    crew.awaited = &job;
    crew.finished.wait(lock, [&job] { return job.done.load(); });
    crew.awaited = nullptr;
  }
  std::unique_ptr<WriteJob> taken = std::move(crew.held.front());
  crew.held.pop_front();
  return taken;
}

void FileWriters::Crew::Run(unsigned index) {
  Writer& writer = writers[index];
  std::deque<WriteJob*> taken;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      writer.sleeping = true;
      writer.wake.wait(lock, [&] { return closing || !writer.queue.empty(); });
      writer.sleeping = false;
      if (writer.queue.empty()) return;
      taken.swap(writer.queue);
    }
    for (WriteJob* job : taken) {
      Do(*job);
      // An error that ends all writing ends it for the jobs after this one.
      const int error = job->openError != 0 ? job->openError : job->writeError;
      if (error != 0 && EndsAllWriting(error)) AbandonAfter(job->sequence);
      job->done = true;
      // Both are sequentially consistent: either the caller sees the job
      // done before it sleeps, or this sees the caller waiting for it.
      if (awaited.load() == job) {
        const std::lock_guard lock(mutex);
        finished.notify_one();
      }
    }
    taken.clear();
  }
}

}  // namespace refsdig::host
