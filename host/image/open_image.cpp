// Chooses the reader for an image by its signature, then by its name.
#include <array>
#include <cstring>

#include "host/image/failing_reads.h"
#include "host/image/image_source.h"
#include "host/image/raw_file.h"
#include "host/image/split_names.h"

namespace refsdig::host {
namespace {

constexpr std::array<std::uint8_t, 8> kEwfSignature = {'E', 'V', 'F', 0x09, 0x0D, 0x0A, 0xFF, 0x00};
constexpr std::array<std::uint8_t, 8> kEwf2Signature = {'E', 'V', 'F', '2', 0x0D, 0x0A, 0x81, 0x00};
constexpr std::array<std::uint8_t, 8> kVhdxSignature = {'v', 'h', 'd', 'x', 'f', 'i', 'l', 'e'};
constexpr std::array<std::uint8_t, 8> kVhdCookie = {'c', 'o', 'n', 'e', 'c', 't', 'i', 'x'};
// A VHD's footer fills the file's last 512 bytes; dynamic disks copy it to
// the start as well.
constexpr std::uint64_t kVhdFooterSize = 512;

bool Matches(const std::array<std::uint8_t, 8>& bytes, const std::array<std::uint8_t, 8>& sig) {
  return std::memcmp(bytes.data(), sig.data(), sig.size()) == 0;
}

enum class Container { kNone, kEwf, kVhdi };

// Looks at the first 8 bytes and, if they match nothing, at 8 bytes of a possible footer. kNone
// covers both a file with no known signature and one that could not be opened; the caller tells
// them apart by `error`.
Container Sniff(const std::string& path, std::string& error) {
  std::optional<RawFile> file = RawFile::Open(path, error);
  if (!file) return Container::kNone;
  std::array<std::uint8_t, 8> head{};
  const std::optional<std::size_t> got = file->ReadAt(0, head);
  if (!got || *got < head.size()) return Container::kNone;
  if (Matches(head, kEwfSignature) || Matches(head, kEwf2Signature)) return Container::kEwf;
  if (Matches(head, kVhdxSignature) || Matches(head, kVhdCookie)) return Container::kVhdi;
  // A fixed VHD has its cookie only in the footer. The size test keeps the subtraction from
  // wrapping; a file of 1049088 bytes is read at 1048576.
  if (file->Size() >= kVhdFooterSize) {
    std::array<std::uint8_t, 8> footer{};
    const std::optional<std::size_t> tail = file->ReadAt(file->Size() - kVhdFooterSize, footer);
    if (tail && *tail == footer.size() && Matches(footer, kVhdCookie)) return Container::kVhdi;
  }
  return Container::kNone;
}

}  // namespace

namespace {
OpenedImage OpenByContent(const std::string& path) {
  std::string error;
  switch (Sniff(path, error)) {
    case Container::kEwf: return OpenEwfImage(path);
    case Container::kVhdi: return OpenVhdiImage(path);
    case Container::kNone: break;
  }
  if (!error.empty()) return OpenedImage{nullptr, error, {}};
  // The name counts only after the signatures, so a file ending in .001 that holds an EWF or VHD
  // signature is not opened as a split image.
  if (ParseSplitName(path)) return OpenSplitImage(path);
  return OpenRawImage(path);
}
}  // namespace

OpenedImage OpenImage(const std::string& path) {
  OpenedImage opened = OpenByContent(path);
  // Wrapping here covers each kind of image at once. A failed open has no source, which passes
  // through as null with its error kept.
  opened.source = WithFailingReads(std::move(opened.source));
  return opened;
}

}  // namespace refsdig::host
