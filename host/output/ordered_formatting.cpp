#include "host/output/ordered_formatting.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "host/base/task_group.h"

namespace refsdig::host {
namespace {

// Some thousand lines: a chunk is worth a hand-over, and a few of them in
// flight hold a few megabytes however long the listing.
constexpr std::size_t kEntriesPerChunk = 1024;
// Chunks formatted ahead of the one being written, per worker.
constexpr std::size_t kChunksAheadPerWorker = 2;

std::span<const std::size_t> ChunkOf(std::span<const std::size_t> entries, std::size_t chunk) {
  const std::size_t first = chunk * kEntriesPerChunk;
  return entries.subspan(first, std::min(kEntriesPerChunk, entries.size() - first));
}

// A chunk goes to the stream's descriptor itself, once what the stream
// holds is out: through the stream it would be copied into its buffer
// first, hundreds of megabytes on the one thread that writes. What a failed
// write leaves goes through the stream, which fails the same way and keeps
// the error for the caller to report.
bool Write(std::FILE* out, const std::string& text) {
  std::size_t done = 0;
  if (std::fflush(out) == 0) {
    const int descriptor = ::fileno(out);
    while (descriptor >= 0 && done < text.size()) {
      const ssize_t wrote = ::write(descriptor, text.data() + done, text.size() - done);
      if (wrote > 0)
        done += static_cast<std::size_t>(wrote);
      else if (wrote < 0 && errno == EINTR)
        continue;
      else
        break;
    }
  }
  if (done < text.size()) std::fwrite(text.data() + done, 1, text.size() - done, out);
  return std::ferror(out) == 0;
}

void WriteOnThisThread(std::FILE* out, std::span<const std::size_t> entries, std::size_t chunks,
                       const ChunkFormatter& format) {
  std::string text;
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    text.clear();
    format(ChunkOf(entries, chunk), text);
    if (!Write(out, text)) return;
  }
}

// The chunks in flight, and the formatters that fill them: the state the
// formatting threads share with the one that writes. Chunk c is formatted
// into slot c % slots once chunk c - slots has been written, and written
// once it is ready.
class ChunkRing {
 public:
  ChunkRing(std::span<const std::size_t> entries, std::size_t chunks, std::size_t slots,
            std::vector<ChunkFormatter> formatters)
      : entries_(entries), chunks_(chunks), formatters_(std::move(formatters)), slots_(slots) {}

  // A formatting thread: formats chunks with its own formatter until none
  // is left or the listing stopped.
  void Format(unsigned worker) {
    const ChunkFormatter& format = formatters_[worker];
    for (std::size_t chunk = 0; Claim(chunk);) {
      std::string& text = TextOf(chunk);
      text.clear();
      format(ChunkOf(entries_, chunk), text);
      Formatted(chunk);
    }
  }
  [[nodiscard]] const ChunkFormatter& Formatter(unsigned worker) const {
    return formatters_[worker];
  }

  // Waits for `chunk`; false when the listing stopped first.
  bool AwaitReady(std::size_t chunk) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop_ || slots_[chunk % slots_.size()].ready == chunk; });
    return !stop_;
  }
  std::string& TextOf(std::size_t chunk) { return slots_[chunk % slots_.size()].text; }
  void Written(std::size_t chunk) {
    {
      const std::lock_guard lock(mutex_);
      slots_[chunk % slots_.size()].ready = kNotReady;
      written_ = chunk + 1;
    }
    changed_.notify_all();
  }

  // The listing stops: every chunk is written, a write failed, or a
  // formatter threw.
  void Close() noexcept {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
  }

 private:
  static constexpr std::size_t kNotReady = static_cast<std::size_t>(-1);
  struct Slot {
    std::string text;
    std::size_t ready = kNotReady;  // the chunk the text holds once formatted
  };

  // The next chunk to format, once its slot is free; false when there is
  // none left or the listing stopped.
  bool Claim(std::size_t& chunk) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [&] { return stop_ || next_ >= chunks_ || next_ < written_ + slots_.size(); });
    if (stop_ || next_ >= chunks_) return false;
    chunk = next_++;
    return true;
  }
  void Formatted(std::size_t chunk) {
    {
      const std::lock_guard lock(mutex_);
      slots_[chunk % slots_.size()].ready = chunk;
    }
    changed_.notify_all();
  }

  const std::span<const std::size_t> entries_;
  const std::size_t chunks_;
  const std::vector<ChunkFormatter> formatters_;  // one a formatting thread
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;
  std::size_t written_ = 0;
  bool stop_ = false;
};

}  // namespace

void WriteInOrder(std::FILE* out, std::span<const std::size_t> entries,
                  const std::function<ChunkFormatter()>& makeFormatter, unsigned mostThreads) {
  const std::size_t chunks = (entries.size() + kEntriesPerChunk - 1) / kEntriesPerChunk;
  const unsigned workers = ThreadsFor(chunks, mostThreads);
  if (workers <= 1) {
    if (chunks != 0) WriteOnThisThread(out, entries, chunks, makeFormatter());
    return;
  }

  std::vector<ChunkFormatter> formatters;
  formatters.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) formatters.push_back(makeFormatter());
  TaskGroup<ChunkRing> group(entries, chunks, kChunksAheadPerWorker * workers,
                             std::move(formatters));
  ChunkRing& ring = group.State();
  for (unsigned worker = 0; worker < workers; ++worker)
    if (!group.Start([](ChunkRing& shared, unsigned number) { shared.Format(number); }, worker))
      break;
  // Fewer threads than asked for still list everything; none at all leaves
  // the work to this thread.
  if (group.Threads() == 0) {
    WriteOnThisThread(out, entries, chunks, ring.Formatter(0));
    return;
  }
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    if (!ring.AwaitReady(chunk)) break;
    const bool written = Write(out, ring.TextOf(chunk));
    ring.Written(chunk);
    if (!written) break;
  }
  // Throws what a formatter threw.
  group.Join();
}

}  // namespace refsdig::host
