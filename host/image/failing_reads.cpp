/*
 * Wraps an image so that chosen byte ranges fail to read and each read can be logged. The ranges
 * and the log descriptor are process-wide state: two setters fill them, WithFailingReads looks at
 * them once to decide whether to wrap, and the wrapper looks again on each read. They must be set
 * before an image is opened, since a source returned unwrapped never consults them.
 */
#include "host/image/failing_reads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace refsdig::host {
namespace {

std::vector<FailingReads>& Ranges() {
  static std::vector<FailingReads> ranges;
  return ranges;
}

// O_APPEND, and one write a line: lines from threads and forked children
// never interleave.
int& LogDescriptor() {
  static int descriptor = -1;
  return descriptor;
}

void LogRead(std::uint64_t offset, std::size_t length) {
  char line[48];
  const int size = std::snprintf(line, sizeof line, "%llu %zu\n",
                                 static_cast<unsigned long long>(offset), length);
  if (size > 0) (void)!::write(LogDescriptor(), line, static_cast<std::size_t>(size));
}

class FailingImage final : public ImageBehind {
 public:
  using ImageBehind::ImageBehind;

  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (LogDescriptor() >= 0) LogRead(offset, out.size());
    for (const FailingReads& range : Ranges()) {
      // Tests overlap without adding offset and length, a sum that could wrap. With a range of 24
      // bytes at 1000, a read at 900 touches it only if longer than 100 bytes, and one at 1024
      // does not.
      const bool touches = range.offset <= offset ? offset - range.offset < range.length
                                                  : range.offset - offset < out.size();
      if (touches) return std::nullopt;
    }
    return ReadThrough(offset, out);
  }
};

}  // namespace

void FailReadsIn(std::vector<FailingReads> ranges) { Ranges() = std::move(ranges); }

bool LogReadsTo(const std::string& path) {
  if (path.empty()) return true;
  LogDescriptor() = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return LogDescriptor() >= 0;
}

std::unique_ptr<ImageSource> WithFailingReads(std::unique_ptr<ImageSource> source) {
  if ((Ranges().empty() && LogDescriptor() < 0) || !source) return source;
  return std::make_unique<FailingImage>(std::move(source));
}

}  // namespace refsdig::host
