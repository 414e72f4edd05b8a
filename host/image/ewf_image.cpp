// EWF (.E01 and its following segments) through libewf.
#include <libewf.h>

#include <array>

#include "host/image/image_source.h"

namespace refsdig::host {
namespace {

// Frees the library's error and leaves the caller's pointer null, so the same variable can go into
// the next call. The fallback text stands when there is no error object or it cannot be printed.
std::string TakeError(libewf_error_t*& error) {
  std::array<char, kLibraryErrorText> text{};
  std::string message = "unknown libewf error";
  if (error && libewf_error_sprint(error, text.data(), text.size()) > 0) message = text.data();
  libewf_error_free(&error);
  return message;
}

// Owns the handle it is given, which must already be open: the destructor closes it, then frees
// it. Sizes are taken once at opening, so asking for them makes no library call.
class EwfImage final : public ImageSource {
 public:
  EwfImage(libewf_handle_t* handle, std::uint64_t size, std::uint32_t sectorSize)
      : handle_(handle), size_(size), sectorSize_(sectorSize) {}
  ~EwfImage() override {
    libewf_error_t* error = nullptr;
    libewf_handle_close(handle_, &error);
    libewf_error_free(&error);
    libewf_handle_free(&handle_, &error);
    libewf_error_free(&error);
  }

  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    // Clamping first keeps the request inside the media and the offset within what off64_t holds,
    // so the cast below loses nothing. In an image of 1000 bytes, a read of 200 at 900 asks the
    // library for 100, and one at 1000 returns 0 without a call.
    const std::optional<std::size_t> inside = BytesInside(offset, out.size(), size_);
    if (!inside || *inside == 0) return inside;
    const std::size_t want = *inside;
    libewf_error_t* error = nullptr;
    const ssize_t got =
        libewf_handle_read_random(handle_, out.data(), want, static_cast<off64_t>(offset), &error);
    libewf_error_free(&error);
    if (got < 0) return std::nullopt;
    return static_cast<std::size_t>(got);
  }
  [[nodiscard]] std::uint64_t Size() const override { return size_; }
  [[nodiscard]] std::optional<std::uint32_t> NativeSectorSize() const override {
    if (sectorSize_ == 0) return std::nullopt;
    return sectorSize_;
  }
  [[nodiscard]] std::string Kind() const override { return "ewf"; }

 private:
  libewf_handle_t* handle_;
  std::uint64_t size_;
  std::uint32_t sectorSize_;
};

}  // namespace

OpenedImage OpenEwfImage(const std::string& path) {
  OpenedImage opened;
  libewf_error_t* error = nullptr;
  char** names = nullptr;
  int count = 0;
  // The reader was chosen by the file's signature; a name without the
  // usual extension cannot lead to further segments, so it is opened as a
  // set of one.
  std::string single = path;
  char* singleName[] = {single.data()};
  // True while `names` is a list libewf allocated. The one-name fallback lives on this function's
  // stack and must not go to libewf_glob_free.
  bool globbed = true;
  if (libewf_glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) != 1) {
    libewf_error_free(&error);
    names = singleName;
    count = 1;
    globbed = false;
  }
  libewf_handle_t* handle = nullptr;
  if (libewf_handle_initialize(&handle, &error) != 1) {
    opened.error = path + ": " + TakeError(error);
    if (globbed) libewf_glob_free(names, count, nullptr);
    return opened;
  }
  const int openedOk = libewf_handle_open(handle, names, count, LIBEWF_OPEN_READ, &error);
  if (globbed) libewf_glob_free(names, count, nullptr);
  size64_t size = 0;
  std::uint32_t sectorSize = 0;
  // The checks stop at the first failure, so `error` describes that step. No EwfImage owns the
  // handle yet, so this path closes and frees it itself.
  if (openedOk != 1 || libewf_handle_get_media_size(handle, &size, &error) != 1 ||
      libewf_handle_get_bytes_per_sector(handle, &sectorSize, &error) != 1) {
    opened.error = path + ": " + TakeError(error);
    libewf_handle_close(handle, nullptr);
    libewf_handle_free(&handle, nullptr);
    return opened;
  }
  opened.source = std::make_unique<EwfImage>(handle, size, sectorSize);
  return opened;
}

}  // namespace refsdig::host
