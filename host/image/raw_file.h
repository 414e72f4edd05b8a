// One open file or block device, read with pread; the raw and split images
// are made of these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace refsdig::host {

class RawFile {
 public:
  static std::optional<RawFile> Open(const std::string& path, std::string& error);

  RawFile(RawFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  RawFile& operator=(RawFile&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
      size_ = other.size_;
    }
    return *this;
  }
  RawFile(const RawFile&) = delete;
  ~RawFile();

  // Bytes read (fewer only at the end), or none on an error.
  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out);
  [[nodiscard]] std::uint64_t Size() const { return size_; }
  [[nodiscard]] int Descriptor() const { return fd_; }

 private:
  explicit RawFile(int fd) : fd_(fd) {}
  void Close();
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace refsdig::host
