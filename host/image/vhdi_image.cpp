// VHD and VHDX files through libvhdi.
#include <libvhdi.h>

#include <array>

#include "host/image/image_source.h"

namespace refsdig::host {
namespace {

// Turns the error into text and frees it. The free also sets the caller's pointer back to null, so
// the same variable can go into another library call. With no error set, the general message is
// returned.
std::string TakeError(libvhdi_error_t*& error) {
  std::array<char, kLibraryErrorText> text{};
  std::string message = "unknown libvhdi error";
  if (error && libvhdi_error_sprint(error, text.data(), text.size()) > 0) message = text.data();
  libvhdi_error_free(&error);
  return message;
}

// Owns the library handle from construction on: the destructor closes and frees it, so nobody else
// may.
class VhdiImage final : public ImageSource {
 public:
  VhdiImage(libvhdi_file_t* file, std::uint64_t size, std::uint32_t sectorSize, bool vhdx)
      : file_(file), size_(size), sectorSize_(sectorSize), vhdx_(vhdx) {}
  ~VhdiImage() override {
    libvhdi_error_t* error = nullptr;
    libvhdi_file_close(file_, &error);
    // Freed between the two calls so that the second starts with a null error and the first one's
    // is not leaked.
    libvhdi_error_free(&error);
    libvhdi_file_free(&file_, &error);
    libvhdi_error_free(&error);
  }

  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    const std::optional<std::size_t> inside = BytesInside(offset, out.size(), size_);
    // A refused range and an empty read both end here, before the library is called.
    if (!inside || *inside == 0) return inside;
    const std::size_t want = *inside;
    libvhdi_error_t* error = nullptr;
    const ssize_t got = libvhdi_file_read_buffer_at_offset(file_, out.data(), want,
                                                           static_cast<off64_t>(offset), &error);
    libvhdi_error_free(&error);
    // Only a negative count is a failure; a short one is passed on as the number of bytes read.
    if (got < 0) return std::nullopt;
    return static_cast<std::size_t>(got);
  }
  [[nodiscard]] std::uint64_t Size() const override { return size_; }
  [[nodiscard]] std::optional<std::uint32_t> NativeSectorSize() const override {
    if (sectorSize_ == 0) return std::nullopt;
    return sectorSize_;
  }
  [[nodiscard]] std::string Kind() const override { return vhdx_ ? "vhdx" : "vhd"; }

 private:
  libvhdi_file_t* file_;
  std::uint64_t size_;
  std::uint32_t sectorSize_;
  bool vhdx_;
};

}  // namespace

OpenedImage OpenVhdiImage(const std::string& path) {
  OpenedImage opened;
  libvhdi_error_t* error = nullptr;
  libvhdi_file_t* file = nullptr;
  if (libvhdi_file_initialize(&file, &error) != 1) {
    opened.error = path + ": " + TakeError(error);
    return opened;
  }
  size64_t size = 0;
  std::uint32_t sectorSize = 0;
  int fileType = LIBVHDI_FILE_TYPE_UNKNOWN;
  std::uint32_t diskType = 0;
  // The handle exists but holds no open file yet, so a failure here frees it without closing.
  if (libvhdi_file_open(file, path.c_str(), LIBVHDI_OPEN_READ, &error) != 1) {
    opened.error = path + ": " + TakeError(error);
    libvhdi_file_free(&file, nullptr);
    return opened;
  }
  // The chain stops at the first call that fails, which leaves its error set. A differencing disk
  // gets here with every call successful and the error still null, and that is how the message
  // below is chosen.
  if (libvhdi_file_get_media_size(file, &size, &error) != 1 ||
      libvhdi_file_get_bytes_per_sector(file, &sectorSize, &error) != 1 ||
      libvhdi_file_get_file_type(file, &fileType, &error) != 1 ||
      libvhdi_file_get_disk_type(file, &diskType, &error) != 1 ||
      diskType == LIBVHDI_DISK_TYPE_DIFFERENTIAL) {
    opened.error =
        path + ": " +
        (error ? TakeError(error)
               : std::string("a differencing image needs its parent, which is not read"));
    libvhdi_file_close(file, nullptr);
    libvhdi_file_free(&file, nullptr);
    return opened;
  }
  // From here the image object closes and frees the handle.
  opened.source =
      std::make_unique<VhdiImage>(file, size, sectorSize, fileType == LIBVHDI_FILE_TYPE_VHDX);
  return opened;
}

}  // namespace refsdig::host
