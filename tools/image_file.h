// The image on the host: a sparse file written at offsets. Consecutive
// writes are gathered into one buffer so that a metadata region or a long
// file goes out in large pieces; holes are never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace refsdig::mkimage {

class ImageFile {
 public:
  // Creates (or empties) the file and gives it `size` bytes, all holes.
  ImageFile(const std::filesystem::path& path, std::uint64_t size);
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  void Write(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Writes at once, without gathering; safe from several threads for
  // disjoint ranges while no Write is pending.
  void WriteAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;
  void Flush();
  void Truncate(std::uint64_t size);
  [[nodiscard]] std::uint64_t Size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t pending_offset_ = 0;
  std::vector<std::uint8_t> pending_;
  std::string path_;
};

}  // namespace refsdig::mkimage
