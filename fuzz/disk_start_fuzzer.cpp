// What the tool reads at a disk's start before any volume: its partition
// table (MBR, or GPT behind a protective MBR), its probe of a ReFS boot
// sector there and what it says the first sectors hold when there is none.
// The first input byte picks the sector size the table is read in (0: both
// sizes are tried); the rest are the image's first bytes. Entries must stay
// within the bound, and one that reaches past the image must be marked so;
// a boot sector is either accepted or refused, and an accepted one names a
// sector size the searches can read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/image/boot_sector_probe.h"
#include "host/image/first_sector.h"
#include "host/image/image_source.h"
#include "host/image/partition_table.h"

namespace {

class InputImage final : public refsdig::host::ImageSource {
 public:
  explicit InputImage(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes_.size() - offset));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }
  [[nodiscard]] std::uint64_t Size() const override { return bytes_.size(); }
  [[nodiscard]] std::string Kind() const override { return "memory"; }

 private:
  std::vector<std::uint8_t> bytes_;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr std::uint32_t kSectorSizes[] = {0, 512, 4096};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t sectorSize = kSectorSizes[data[0] % std::size(kSectorSizes)];
  InputImage image({data + 1, size - 1});

  const std::optional<refsdig::host::PartitionTable> table =
      refsdig::host::ReadPartitionTable(image, sectorSize);
  if (table) {
    if (table->entries.size() > refsdig::host::kMaxTableEntries)
      Fail("more entries than the bound");
    if (table->sectorSize != 512 && table->sectorSize != 4096)
      Fail("entries counted in an unknown unit");
    for (const refsdig::host::TableEntry& entry : table->entries) {
      const std::uint64_t start = table->ByteOf(entry);
      if (entry.firstSector != 0 && start / entry.firstSector != table->sectorSize)
        Fail("entry start overflows");
      // An entry the tool would read from must lie inside the image.
      const bool inside =
          start < image.Size() && entry.sectorCount <= (image.Size() - start) / table->sectorSize;
      if (!entry.pastImageEnd && !inside) Fail("an entry past the image's end not marked so");
    }
  }
  const refsdig::host::BootSectorCheck boot = refsdig::host::ProbeBootSector(image, 0);
  if (boot.info.has_value() == boot.refusal.has_value())
    Fail("a boot sector both accepted and refused, or neither");
  if (boot.info && refsdig::host::ChooseSectorSize(boot, image, 0) % 512 != 0)
    Fail("a sector size that is no multiple of 512");
  refsdig::host::IdentifySectorsAt(image, 0);
  return 0;
}
