#include "tools/image_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace refsdig::mkimage {

namespace {

constexpr std::size_t kGatherBytes = 4u << 20;

std::runtime_error IoError(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

ImageFile::ImageFile(const std::filesystem::path& path, std::uint64_t size)
    : size_(size), path_(path.string()) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) throw IoError("cannot create", path_);
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    ::close(fd_);
    throw IoError("cannot size", path_);
  }
  pending_.reserve(kGatherBytes);
}

ImageFile::~ImageFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ImageFile::Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (offset > size_ || bytes.size() > size_ - offset)
    throw std::logic_error("write beyond the end of the image at " + std::to_string(offset));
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
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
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
  Flush();
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw IoError("cannot truncate", path_);
  size_ = size;
}

}  // namespace refsdig::mkimage
