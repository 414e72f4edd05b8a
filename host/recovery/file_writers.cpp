#include "host/recovery/file_writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "host/recovery/safe_name.h"

namespace refsdig::host {
namespace {
constexpr std::size_t kWakeBatch = 64;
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
  for (unsigned n = job.number; n <= kMaxNumberedNames; ++n) {
    const std::string name = n == 1 ? job.safeName : NumberedName(job.safeName, n);
    const int fd =
        ::openat(job.Directory(), name.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRecoveredFileMode);
    if (fd >= 0) {
      job.number = n;
      job.created = true;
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

void WriteJobNow(WriteJob& job) {
  const int fd = CreateFile(job);
  if (fd < 0) return;
  std::size_t wrote = 0;
  job.writeError = WriteAll(fd, job.bytes, wrote);
  if (job.writeError != 0) {
    // Half a file looks like a whole one to whoever opens it.
    ::close(fd);
    ::unlinkat(job.Directory(), NameOf(job).c_str(), 0);
    job.created = false;
    return;
  }
  // The times are set last: writing moves them.
  ::futimens(fd, job.times.data());
  ::close(fd);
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
