// Every ReFS 3.x decoder and the address translation over one input: its
// first byte picks the version (its low four bits), the cluster size (bit
// 4) and whether the volume's size is known (bit 5); the rest is read as a
// boot sector, a superblock, a checkpoint and a table page at once. Every
// refused structure must say why, every accepted one must not, and every
// translation must end inside the volume or be refused with its reason.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "format/block_buffer.h"
#include "format/container_map.h"
#include "format/v3_boot_sector.h"
#include "format/v3_checkpoint.h"
#include "format/v3_container_row.h"
#include "format/v3_object_row.h"
#include "format/v3_page_checksum.h"
#include "format/v3_superblock.h"
#include "table/container_page.h"
#include "table/v3_rows.h"

using namespace refsdig;

namespace {

constexpr std::uint64_t kKnownVolumeClusters = std::uint64_t{1} << 24;
// The virtual clusters translated per input, at most.
constexpr std::size_t kTranslations = 64;

void Fail(const char* what) {
  std::fprintf(stderr, "v3 format: %s\n", what);
  std::abort();
}

// A decoder's verdict and its reason agree.
void ExpectReason(const IReFSStructBase& parser) {
  const bool refused = parser.Why().IsRefusal();
  if ((parser.IsValid() != 0) == refused) Fail("a verdict and its reason disagree");
  if (refused && (!parser.Why().field || !parser.Why().expected)) Fail("a refusal without a rule");
}

struct Rows {
  const V3Layout& layout;
  const V3Geometry& geometry;
  ByteView page;
  std::vector<std::uint64_t>& clusters;

  bool Row(const V3Row& row) {
    if (row.key.size() > row.header.RowLength() || row.value.size() > row.header.RowLength())
      Fail("a row's key or value outside the row");
    CReFSV3ObjectRow object;
    object.SetLayout(layout);
    object.Parse(row.value);
    ExpectReason(object);
    if (object.IsValid()) {
      const V3ChecksumCheck check = CheckPageChecksum(page, object.Reference());
      if (check.outcome == V3ChecksumOutcome::Differs && !check.why.IsRefusal())
        Fail("a checksum that differs without a reason");
      for (std::uint32_t slot = 0; slot < CReFSV3PageReference::kClusterSlots; ++slot)
        if (clusters.size() < kTranslations) clusters.push_back(object.Reference().Cluster(slot));
    }
    CReFSV3ContainerRow container;
    container.Expect(V3ContainerKeyId(row.key).value_or(0), geometry.clustersPerContainer);
    container.Parse(row.value);
    ExpectReason(container);
    return true;
  }
  void OtherElement(std::uint64_t, const FieldRefusal& why) {
    if (!why.IsRefusal()) Fail("an element refused without a reason");
  }
};

void ExpectTranslation(const ClusterTranslation& t, const V3Geometry& geometry) {
  if (t.physical.has_value() != (t.fault == TranslationFault::None))
    Fail("a translation with both an address and a fault, or neither");
  if (t.physical && geometry.volumeClusters != 0 && *t.physical >= geometry.volumeClusters)
    Fail("a translation past the volume");
  if (!t.physical && !t.why.IsRefusal()) Fail("a translation refused without a reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t choice = data[0];
  const ReFSVersion version{3, static_cast<std::uint8_t>(1 + (choice & 0x0F) % 14)};
  const V3Layout& layout = *FindV3Layout(version);
  V3Geometry geometry;
  const bool large = (choice & 0x10) != 0;
  geometry.clusterBytes = large ? kV3LargeCluster : kV3SmallCluster;
  geometry.clustersPerPage = V3ClustersPerPage(geometry.clusterBytes);
  geometry.clustersPerContainer = large ? 1024 : 16'384;
  geometry.volumeClusters = (choice & 0x20) != 0 ? kKnownVolumeClusters : 0;
  const ByteView input(data + 1, size - 1);
  std::vector<std::uint64_t> clusters;

  CReFSV3BootSector boot;
  DecodeAt(input, boot, 0);
  ExpectReason(boot);
  if (boot.IsValid()) {
    const V3Geometry& g = boot.Geometry();
    if (V3ClustersPerPage(g.clusterBytes) != g.clustersPerPage || g.clustersPerContainer == 0 ||
        (g.clustersPerContainer & (g.clustersPerContainer - 1)) != 0 || g.volumeClusters == 0)
      Fail("an accepted boot sector with a geometry its rules refuse");
    (void)boot.ComputedChecksum();
  }

  CReFSV3Superblock superblock;
  superblock.Expect(0, layout, geometry);
  DecodeAt(input, superblock, 0);
  ExpectReason(superblock);
  if (superblock.IsValid()) {
    (void)superblock.CheckChecksum(input);
    for (std::uint32_t i = 0; i < CReFSV3Superblock::kCheckpointCount; ++i)
      clusters.push_back(superblock.Checkpoint(i));
  }

  CReFSV3Checkpoint checkpoint;
  checkpoint.Expect(0, geometry);
  DecodeAt(input, checkpoint, 0);
  ExpectReason(checkpoint);
  if (checkpoint.IsValid()) {
    (void)checkpoint.CheckChecksum(input);
    for (std::uint8_t i = 0; i < CReFSV3Checkpoint::kRootCount; ++i)
      clusters.push_back(checkpoint.Root(static_cast<V3Root>(i)).Cluster(0));
  }

  // References wherever the input might hold one.
  for (std::uint64_t at = 0; at < input.size() && at < 512; at += 8) {
    CReFSV3PageReference reference;
    DecodeV3Reference(input, at, layout, reference);
    ExpectReason(reference);
  }

  CReFSV3PageHeader header;
  header.Expect(V3PageKind::TableNode, geometry.clustersPerPage, 0, geometry.volumeClusters);
  DecodeAt(input, header, 0);
  ExpectReason(header);
  Rows rows{layout, geometry, input, clusters};
  FieldRefusal why;
  if (WalkV3Rows(input, rows, why) != V3RowsEnd::Decoded && !why.IsRefusal())
    Fail("a page refused without a reason");

  ContainerMap map(geometry);
  const ContainerPageLoad load = AddContainerPage(input, 0, geometry, map);
  if ((load.pageRefused || load.rowsRefused != 0) && !load.why.IsRefusal())
    Fail("a container page or row refused without a reason");
  map.Finish();
  if (map.Containers() != load.rowsTaken) Fail("the map holds other rows than it took");
  // The input's last eight bytes as one more address, and the edges of the
  // identity start.
  if (const auto last = input.Read<std::uint64_t>(input.size() < 8 ? 0 : input.size() - 8))
    clusters.push_back(*last);
  clusters.push_back(2 * geometry.clustersPerContainer * 2 - 1);
  clusters.push_back(2 * geometry.clustersPerContainer * 2);
  for (const std::uint64_t cluster : clusters) {
    ExpectTranslation(map.Translate(cluster), geometry);
    ExpectTranslation(map.TranslateBootstrap(cluster), geometry);
  }
  return 0;
}
