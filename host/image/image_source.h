// Where the bytes of a disk or volume image come from: a raw file or block
// device, a split raw image, an EWF container or a VHD/VHDX file. Every
// source answers byte-addressed reads; what lies past its end does not exist.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace refsdig::host {

// Sectors are this size unless a container or the user says otherwise.
constexpr std::uint32_t kDefaultSectorSize = 512;
// Error texts of the container libraries fit this.
constexpr std::size_t kLibraryErrorText = 512;

class ImageSource {
 public:
  virtual ~ImageSource() = default;

  // Reads up to `out.size()` bytes from `offset`. Returns the number of bytes
  // read, fewer only at the end of the image, or none on a read error.
  virtual std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  [[nodiscard]] virtual std::uint64_t Size() const = 0;
  // The sector size the container records, when it records one.
  [[nodiscard]] virtual std::optional<std::uint32_t> NativeSectorSize() const {
    return std::nullopt;
  }
  // An open descriptor of the image's bytes as they stand (a raw file or a
  // block device), for libraries that read by descriptor; none for
  // containers. It stays the source's.
  [[nodiscard]] virtual std::optional<int> Descriptor() const { return std::nullopt; }
  // "raw", "split", "ewf", "vhd", "vhdx": for messages.
  [[nodiscard]] virtual std::string Kind() const = 0;
};

// An image read through another that decides which reads reach it (bad
// sectors shown to the tool, the blocks a rescue did not save): all but
// the reads is the other's. It gives no descriptor, since a library that
// reads by descriptor would pass the decision by.
class ImageBehind : public ImageSource {
 public:
  explicit ImageBehind(std::unique_ptr<ImageSource> source) : source_(std::move(source)) {}
  [[nodiscard]] std::uint64_t Size() const override { return source_->Size(); }
  [[nodiscard]] std::optional<std::uint32_t> NativeSectorSize() const override {
    return source_->NativeSectorSize();
  }
  [[nodiscard]] std::string Kind() const override { return source_->Kind(); }

 protected:
  std::optional<std::size_t> ReadThrough(std::uint64_t offset, std::span<std::uint8_t> out) {
    return source_->ReadAt(offset, out);
  }

 private:
  std::unique_ptr<ImageSource> source_;
};

struct OpenedImage {
  std::unique_ptr<ImageSource> source;
  std::string error;  // set when source is none
  // What the user must know of an image that opened: parts of it that
  // cannot be read (a split image's missing or cut segment).
  std::vector<std::string> warnings;
};

// Opens `path` by what it holds: an EWF or VHD(X) signature, a name ending in
// ".001" (a split raw image, found segment by segment), else raw bytes.
OpenedImage OpenImage(const std::string& path);

// The single-file readers, for callers that know the kind.
OpenedImage OpenRawImage(const std::string& path);
OpenedImage OpenSplitImage(const std::string& firstSegment);
OpenedImage OpenEwfImage(const std::string& path);
OpenedImage OpenVhdiImage(const std::string& path);

// How many of `wanted` bytes from `offset` lie inside an image of `size`
// bytes (0 at or past its end); none when the offset does not fit the
// signed 64-bit offsets the container libraries take.
std::optional<std::size_t> BytesInside(std::uint64_t offset, std::size_t wanted,
                                       std::uint64_t size);

// Reads exactly `out.size()` bytes at `offset` or reports failure (short or
// failed read).
bool ReadExactly(ImageSource& source, std::uint64_t offset, std::span<std::uint8_t> out);

}  // namespace refsdig::host
