/*
 * Puts bytes into a disk image through one file descriptor, with a gathering buffer in front of
 * positioned writes. Write appends a piece that continues the pending bytes and otherwise flushes
 * them first; Flush hands the buffer to WriteAt, which loops until the system has taken every
 * byte. The platform section supplies the same four calls for Windows and POSIX and reports
 * failure through errno. Callers must end with Flush or Truncate, since the destructor closes the
 * descriptor without writing what is pending.
 */
#include "tools/image_file.h"

#include <fcntl.h>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace refsdig::mkimage {

namespace {

constexpr std::size_t kGatherBytes = 4u << 20;

#if defined(_WIN32)
// The Windows build of the test suite writes its images too. Its C runtime
// has no positioned write; the system's, through the file's handle, is one
// and leaves other threads' writes alone.
int OpenForWriting(const std::string& path) {
  return ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}
bool Resize(int fd, std::uint64_t size) {
  return ::_chsize_s(fd, static_cast<long long>(size)) == 0;
}
long long WriteAtOffset(int fd, const std::uint8_t* bytes, std::size_t count,
                        std::uint64_t offset) {
  // The 64-bit offset travels in two halves: 0x100000200 becomes Offset 0x200 and OffsetHigh 1.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  // WriteFile takes a 32-bit count, so one call is held to 1 GiB; the loop in WriteAt sends the
  // rest.
  const auto chunk = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
  const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (::WriteFile(file, bytes, chunk, &written, &at)) return static_cast<long long>(written);
  errno = EIO;  // the system's error codes are not errno values
  return -1;
}
void Close(int fd) { ::_close(fd); }
#else
int OpenForWriting(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}
bool Resize(int fd, std::uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }
long long WriteAtOffset(int fd, const std::uint8_t* bytes, std::size_t count,
                        std::uint64_t offset) {
  return ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
}
void Close(int fd) { ::close(fd); }
#endif

std::runtime_error IoError(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

ImageFile::ImageFile(const std::filesystem::path& path, std::uint64_t size)
    : size_(size), path_(path.string()) {
  fd_ = OpenForWriting(path_);
  if (fd_ < 0) throw IoError("cannot create", path_);
  if (!Resize(fd_, size)) {
    // The destructor does not run when a constructor throws, so the descriptor has to be closed
    // here.
    Close(fd_);
    throw IoError("cannot size", path_);
  }
  pending_.reserve(kGatherBytes);
}

ImageFile::~ImageFile() {
  if (fd_ >= 0) Close(fd_);
}

void ImageFile::Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Subtracting instead of adding keeps a huge offset from wrapping past the test; the first half
  // ensures that size_ - offset is not negative.
  if (offset > size_ || bytes.size() > size_ - offset)
    throw std::logic_error("write beyond the end of the image at " + std::to_string(offset));
  // Only a piece that starts exactly where the buffer ends, and still fits in 4 MiB, is joined to
  // it: with 16384 bytes pending at offset 0, a write at 16384 extends the buffer and one at 32768
  // flushes it.
  if (!pending_.empty() && offset == pending_offset_ + pending_.size() &&
      pending_.size() + bytes.size() <= kGatherBytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return;
  }
  Flush();
  if (bytes.size() >= kGatherBytes) {
    pending_offset_ = offset;
    pending_.assign(bytes.begin(), bytes.end());
    Flush();
    return;
  }
  pending_offset_ = offset;
  pending_.assign(bytes.begin(), bytes.end());
}

void ImageFile::WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  if (offset > size_ || bytes.size() > size_ - offset)
    throw std::logic_error("write beyond the end of the image at " + std::to_string(offset));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long long n = WriteAtOffset(fd_, bytes.data() + done, bytes.size() - done, offset + done);
    // An interrupted call is repeated from the same place. A result of zero counts as failure,
    // because retrying it could loop forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw IoError("cannot write", path_);
    done += static_cast<std::size_t>(n);
  }
}

void ImageFile::Flush() {
  WriteAt(pending_offset_, pending_);
  pending_.clear();
}

void ImageFile::Truncate(std::uint64_t size) {
  // Pending bytes go out under the old size_; after the cut they might lie past the end, where
  // WriteAt throws.
  Flush();
  if (!Resize(fd_, size)) throw IoError("cannot truncate", path_);
  size_ = size;
}

}  // namespace refsdig::mkimage
