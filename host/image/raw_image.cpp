// Raw images and block devices, read with pread.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "host/image/image_source.h"
#include "host/image/raw_file.h"

namespace refsdig::host {

RawFile::~RawFile() { Close(); }

// Resetting to -1 makes a second call do nothing, and lets a moved-from object be destroyed
// without closing the descriptor its new owner uses.
void RawFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<RawFile> RawFile::Open(const std::string& path, std::string& error) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come; it is refused below like every other file that cannot be read by
  // position. Regular files and block devices ignore the flag.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // From here `file` owns the descriptor, so each early return below closes it.
  RawFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (S_ISREG(st.st_mode)) {
    file.size_ = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISBLK(st.st_mode)) {
    // fstat gives no usable size for a block device, so the kernel is asked for it in bytes.
    std::uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
      error = path + ": cannot read the device size: " + std::strerror(errno);
      return std::nullopt;
    }
    file.size_ = bytes;
  } else {
    error = path + ": not a regular file or block device";
    return std::nullopt;
  }
  // Reads wait for the device as usual.
  if (const int flags = ::fcntl(fd, F_GETFL);
      flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return file;
}

// Repeats pread until the wanted bytes are in or the file ends, so a short count means the end and
// not a partial read.
std::optional<std::size_t> RawFile::ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset >= size_) return std::size_t{0};
  std::size_t want = out.size();
  // Compared by subtraction so that `offset` plus the length cannot overflow. With a size of 1000,
  // a read of 200 bytes at 900 is cut to 100.
  if (want > size_ - offset) want = static_cast<std::size_t>(size_ - offset);
  std::size_t done = 0;
  while (done < want) {
    const std::uint64_t at = offset + done;
    if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::nullopt;
    const ssize_t got = ::pread(fd_, out.data() + done, want - done, static_cast<off_t>(at));
    if (got < 0) {
      // A signal only interrupts the read, so it is retried. Other errors give none, even when
      // earlier rounds had read some bytes.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;  // the file shrank under us: what is there is all there is
    done += static_cast<std::size_t>(got);
  }
  return done;
}

namespace {

// Offers its descriptor, so ReadPartitionTable can hand the file to libblkid directly and needs no
// window. The descriptor stays owned by `file_`.
class RawImage final : public ImageSource {
 public:
  explicit RawImage(RawFile file) : file_(std::move(file)) {}
  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return file_.ReadAt(offset, out);
  }
  [[nodiscard]] std::uint64_t Size() const override { return file_.Size(); }
  [[nodiscard]] std::optional<int> Descriptor() const override { return file_.Descriptor(); }
  [[nodiscard]] std::string Kind() const override { return "raw"; }

 private:
  RawFile file_;
};

}  // namespace

// On failure `source` stays null and `error` holds the reason.
OpenedImage OpenRawImage(const std::string& path) {
  OpenedImage opened;
  std::optional<RawFile> file = RawFile::Open(path, opened.error);
  if (file) opened.source = std::make_unique<RawImage>(std::move(*file));
  return opened;
}

// Cuts a request to what lies inside `size`: 0 at or past the end, none when an offset inside it
// does not fit a signed 64-bit value.
std::optional<std::size_t> BytesInside(std::uint64_t offset, std::size_t wanted,
                                       std::uint64_t size) {
  if (offset >= size) return std::size_t{0};
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return wanted > size - offset ? static_cast<std::size_t>(size - offset) : wanted;
}

// A short read counts as failure just like an error, and `out` may then be partly overwritten.
bool ReadExactly(ImageSource& source, std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::optional<std::size_t> got = source.ReadAt(offset, out);
  return got && *got == out.size();
}

}  // namespace refsdig::host
