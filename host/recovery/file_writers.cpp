#include "host/recovery/file_writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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
        ::openat(job.directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 kRecoveredFileMode);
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
    ::unlinkat(job.directory, NameOf(job).c_str(), 0);
    job.created = false;
    return;
  }
  // The times are set last: writing moves them.
  ::futimens(fd, job.times);
  ::close(fd);
}

FileWriters::FileWriters(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) writers_.push_back(std::make_unique<Writer>());
  try {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Run(i); });
  } catch (const std::system_error&) {
    // Fewer writers than asked, perhaps none: the caller's thread does the rest.
  }
  writers_.resize(threads_.size());
}

FileWriters::~FileWriters() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  for (const std::unique_ptr<Writer>& writer : writers_) writer->wake.notify_one();
  for (std::thread& thread : threads_) thread.join();
}

void FileWriters::Do(WriteJob& job) {
  if (job.sequence > abandonAfter_.load())
    job.skipped = true;
  else
    WriteJobNow(job);
}

void FileWriters::Submit(unsigned writer, WriteJob& job) {
  if (threads_.empty()) {
    Do(job);
    job.done = true;
    return;
  }
  Writer& chosen = *writers_[writer % writers_.size()];
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    chosen.queue.push_back(&job);
    // A writer that is quicker than the caller would otherwise sleep and
    // be woken for every file: it is woken for a batch, or when the caller
    // waits.
    wake = chosen.sleeping && chosen.queue.size() >= kWakeBatch;
  }
  if (wake) chosen.wake.notify_one();
}

void FileWriters::Wait(const WriteJob& job) {
  if (job.done.load()) return;
  std::unique_lock lock(mutex_);
  for (const std::unique_ptr<Writer>& writer : writers_)
    if (writer->sleeping && !writer->queue.empty()) writer->wake.notify_one();
  awaited_ = &job;
  finished_.wait(lock, [&job] { return job.done.load(); });
  awaited_ = nullptr;
}

void FileWriters::AbandonAfter(std::uint64_t sequence) {
  std::uint64_t now = abandonAfter_.load();
  while (sequence < now && !abandonAfter_.compare_exchange_weak(now, sequence)) {
  }
}

void FileWriters::Run(unsigned index) {
  Writer& writer = *writers_[index];
  std::deque<WriteJob*> taken;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      writer.sleeping = true;
      writer.wake.wait(lock, [&] { return closing_ || !writer.queue.empty(); });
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
      if (awaited_.load() == job) {
        const std::lock_guard lock(mutex_);
        finished_.notify_one();
      }
    }
    taken.clear();
  }
}

}  // namespace refsdig::host
