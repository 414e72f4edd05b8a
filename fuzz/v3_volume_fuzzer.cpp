// The library's 3.x entry over the small written 3.x volume with the
// input's patches: a first byte of choices (bit 0: the device ends after
// the cluster the second byte names; bit 1: that cluster cannot be read),
// then patches as the search targets take them (a 16-bit cluster, offset
// and length, then that many bytes written there, cut at the cluster's
// end). Whatever the patches, the entry ends at a stage with a reason, or
// opens the volume with a root directory inside it; and its walk of the
// live tree hands each node once, named, after its parent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "refsdig/file_node.h"
#include "refsdig/refs_v3_volume.h"
#include "tests/support/recording_receiver.h"
#include "tests/support/v3_volume_image.h"

using namespace refsdig;
namespace image = refsdig::test::v3image;

namespace {

constexpr std::size_t kHeaderBytes = 2;
constexpr std::size_t kPatchHeaderBytes = 6;
constexpr std::uint32_t kSectorBytes = 512;

void Fail(const char* what) {
  std::fprintf(stderr, "v3 volume: %s\n", what);
  std::abort();
}

class Device final : public ISectorDevice {
 public:
  Device(const std::vector<std::uint8_t>& bytes, std::uint64_t sectors, std::uint64_t failing)
      : bytes_(bytes), sectors_(sectors), failing_(failing) {}
  std::int32_t ReadSectors(void* destination, std::uint64_t first, std::uint64_t count) override {
    if (count == 0) return 1;
    if (first >= sectors_ || count > sectors_ - first) return 0;
    if (failing_ >= first && failing_ - first < count) return 0;
    std::memcpy(destination, bytes_.data() + first * kSectorBytes, count * kSectorBytes);
    return 1;
  }
  std::int64_t GetSectorCount() override { return static_cast<std::int64_t>(sectors_); }
  std::uint32_t GetSectorSize() override { return kSectorBytes; }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::uint64_t sectors_;
  std::uint64_t failing_;
};

// Patched in place and put back after each input, so that an input costs
// what it changes rather than a copy of the volume.
std::vector<std::uint8_t>& Written() {
  static std::vector<std::uint8_t> volume = image::WrittenV3Volume();
  return volume;
}

struct Undo {
  std::size_t at;
  std::vector<std::uint8_t> bytes;
};

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t>& volume = Written();
  std::vector<Undo> undo;
  const std::uint8_t choice = size > 0 ? data[0] : 0;
  const std::uint64_t named = size > 1 ? data[1] : 0;
  const std::uint64_t sectorsPerCluster = image::kCluster / kSectorBytes;
  std::uint64_t sectors = volume.size() / kSectorBytes;
  if (choice & 1) sectors = (named + 1) * sectorsPerCluster;
  const std::uint64_t failing = (choice & 2) ? named * sectorsPerCluster : UINT64_MAX;
  for (std::size_t at = kHeaderBytes; at + kPatchHeaderBytes <= size;) {
    const std::size_t cluster = Le16(data + at) % image::kVolumeClusters;
    const std::size_t offset = Le16(data + at + 2) % image::kCluster;
    std::size_t length = Le16(data + at + 4);
    at += kPatchHeaderBytes;
    length = std::min<std::size_t>({length, image::kCluster - offset, size - at});
    if (length == 0) continue;
    const std::size_t into = cluster * image::kCluster + offset;
    undo.push_back({into, std::vector<std::uint8_t>(
                              volume.begin() + static_cast<std::ptrdiff_t>(into),
                              volume.begin() + static_cast<std::ptrdiff_t>(into + length))});
    std::memcpy(volume.data() + into, data + at, length);
    at += length;
  }
  Device device(volume, sectors, failing);
  const ReFSV3Inspection inspection = InspectReFSV3Volume(&device);
  if (inspection.reached == ReFSV3Stage::Opened) {
    if (inspection.field) Fail("opened with a reason to stop");
    const ReFSV3Volume& v = inspection.volume;
    if (v.rootDirectoryCluster >= v.volumeClusters || v.objectTableCluster >= v.volumeClusters)
      Fail("a page past the volume");
    if (v.volumeClusters * (v.clusterBytes / kSectorBytes) > sectors)
      Fail("a volume larger than its device");
  } else if (!inspection.structure || !inspection.field || !inspection.expected) {
    Fail("stopped without a reason");
  }
  // The walk of the live tree opens the volume the same way, and hands over
  // each node once, named, after its parent, within the pages it could read.
  test::RecordingReceiver receiver;
  const ReFSV3Listing listing = ListReFSV3Volume(&device, &receiver);
  if (listing.inspection.reached != inspection.reached) Fail("the walk opened it otherwise");
  if (!listing.outOfMemory) {
    std::set<std::int64_t> handed{CFileNode::kRootId};
    std::set<std::int64_t> ids;
    for (const test::ReceivedNode& n : receiver.log) {
      if (n.name.empty()) Fail("a node without a name");
      if (!ids.insert(n.id).second) Fail("a node handed over twice");
      if (handed.count(n.parent) == 0) Fail("a node before its parent");
      if (n.IsDirectory()) handed.insert(n.id);
    }
    if (receiver.log.size() != listing.files + listing.directories)
      Fail("the counts differ from what was handed over");
    const ReFSV3Volume& v = listing.inspection.volume;
    if (v.clusterBytes != 0 && listing.pagesRead > v.volumeClusters)
      Fail("more pages than clusters");
  }
  // Later patches first, so that overlapping ones restore the original.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it)
    std::memcpy(volume.data() + it->at, it->bytes.data(), it->bytes.size());
  return 0;
}
