// Structures cut from ReFS 3.1 and 3.14 volumes that Windows formatted: each
// decodes to the values the fixtures' README and its own bytes give, every
// checksum they store is reproduced, and the root directory's page is
// found through the real container table where the README says it lies.
#include <gtest/gtest.h>

#include <span>

#include "format/block_buffer.h"
#include "format/container_map.h"
#include "format/v3_boot_sector.h"
#include "format/v3_checkpoint.h"
#include "format/v3_object_row.h"
#include "format/v3_page_checksum.h"
#include "format/v3_page_header.h"
#include "format/v3_superblock.h"
#include "table/container_page.h"
#include "table/v3_rows.h"
#include "tests/format/v3_fixture.h"

namespace refsdig {
namespace {

using test::ReadV3Fixture;

// Each test reads a fixture into a named vector, skips if that is empty, decodes the bytes through
// a view and compares the result with literal values. Decoders that check where a structure lies
// are told beforehand, through Expect, which cluster and geometry to hold it to. Table pages go
// through RowsOf, which collects their rows so that a test can count and index them. The last test
// joins the structures: the container table fills a ContainerMap, the object table supplies the
// root directory's reference, and the map and the page's own bytes confirm that reference.
constexpr std::uint64_t kSuperblockAt = 0x1E000;  // cluster 30 of 4 KiB
constexpr std::uint64_t kRootDirectoryId = 0x600;
constexpr std::uint64_t kRootDirectoryVirtual = 80'384;
constexpr std::uint64_t kRootDirectoryPhysical = 14'848;

// The 3.14 volume's geometry, as its boot sector gives it.
V3Geometry Geometry314() {
  V3Geometry g;
  g.clusterBytes = 4096;
  g.clustersPerPage = 4;
  // The boot sector counts sectors; 8 of 512 bytes make one 4 KiB cluster, so this is 15,712,256
  // clusters. Container 5, checked below, starts at 15,695,872 and its 16,384 clusters end exactly
  // there.
  g.volumeClusters = 125'698'048 / 8;
  g.clustersPerContainer = 16'384;
  return g;
}
// The 3.1 volume's: 4 KiB clusters; its size is not in the fixtures.
V3Geometry Geometry31() {
  // The volume size and the clusters per container keep their defaults, so a test with this
  // geometry shows nothing about limits that depend on them.
  V3Geometry g;
  g.clusterBytes = 4096;
  g.clustersPerPage = 4;
  return g;
}

ByteView View(const std::vector<std::uint8_t>& bytes) {
  return ByteView(bytes.data(), bytes.size());
}

// Every row of a page, as the table layer walks them.
struct RowList {
  std::vector<V3Row> rows;
  std::vector<FieldRefusal> others;
  // Returning true lets the walk go on to the next row; the container table's 88 rows are all
  // reached this way.
  bool Row(const V3Row& row) {
    rows.push_back(row);
    return true;
  }
  // Refused elements are kept apart from the rows, so RowsOf can insist that there are none
  // instead of returning a list that is silently too short.
  void OtherElement(std::uint64_t, const FieldRefusal& why) { others.push_back(why); }
};

// The checks are EXPECT because ASSERT returns without a value, which a function returning a
// RowList cannot do. After a failed walk the caller therefore still gets the rows collected so
// far, and must assert their number before it indexes them.
RowList RowsOf(ByteView page) {
  RowList list;
  FieldRefusal why;
  EXPECT_EQ(WalkV3Rows(page, list, why), V3RowsEnd::Decoded) << why.field;
  EXPECT_TRUE(list.others.empty());
  return list;
}

TEST(RealV3Volume, BootSector314GivesVersionSerialAndGeometry) {
  const auto bytes = ReadV3Fixture("v314_volume_start.bin");
  REQUIRE_V3_FIXTURE(bytes);
  CReFSV3BootSector boot;
  ASSERT_EQ(DecodeAt(View(bytes), boot, 0), 1) << boot.Why().field;
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(boot.Version(), (ReFSVersion{3, 14}));
  EXPECT_EQ(boot.SerialNumber(), 0x4E32FC4432FC3317u);
  EXPECT_EQ(boot.VolumeSectors(), 125'698'048u);
  EXPECT_EQ(boot.BytesPerSector(), 512u);
  EXPECT_EQ(boot.SectorsPerCluster(), 8u);
  EXPECT_EQ(boot.ContainerBytes(), 64u << 20);
  EXPECT_EQ(boot.ChecksumSelector(), 2) << "CRC64 metadata checksums";
  // Equality is tested here because Parse accepts a sector whose two checksums differ.
  EXPECT_EQ(boot.ComputedChecksum(), boot.StoredChecksum());
  const V3Geometry& g = boot.Geometry();
  EXPECT_EQ(g.clusterBytes, 4096u);
  EXPECT_EQ(g.clustersPerPage, 4u);
  EXPECT_EQ(g.PageBytes(), 16'384u);
  EXPECT_EQ(g.volumeClusters, Geometry314().volumeClusters);
  EXPECT_EQ(g.clustersPerContainer, 16'384u);
  EXPECT_TRUE(boot.Layout().compactReferences);
  EXPECT_EQ(boot.Layout().rootList, RootListForm::Indirect);
}

// The offset counts from the start of the fixture file. The 3.14 file begins where the volume
// does, so its superblock is at 30 × 4,096 bytes, while the 3.1 file begins with the superblock
// itself. The self-reference takes 48 bytes in the compact form (40 and a checksum field of 8) and
// 104 in the older one.
struct SuperblockCase {
  const char* file;
  std::uint64_t at;
  ReFSVersion version;
  V3Geometry geometry;
  std::uint64_t checkpoints[2];
  std::uint32_t selfReferenceSize;
};

TEST(RealV3Volume, SuperblocksNameTheirCheckpointsAndThemselves) {
  const SuperblockCase kCases[] = {
      {"v314_volume_start.bin", kSuperblockAt, {3, 14}, Geometry314(), {157'156, 1'885'500}, 48},
      {"v31_superblock.bin", 0, {3, 1}, Geometry31(), {5'112, 60'980}, 104},
  };
  for (const SuperblockCase& c : kCases) {
    const auto bytes = ReadV3Fixture(c.file);
    // The macro returns from the test body, so one absent file also skips the cases after it.
    REQUIRE_V3_FIXTURE(bytes);
    CReFSV3Superblock superblock;
    // Expect has to come before DecodeAt, since the layout decides which self-reference size is
    // accepted: 48 bytes for 3.14, 104 for 3.1.
    superblock.Expect(kV3SuperblockCluster, *FindV3Layout(c.version), c.geometry);
    ASSERT_EQ(DecodeAt(View(bytes), superblock, c.at), 1)
        << c.file << ": " << superblock.Why().field;
    EXPECT_EQ(superblock.Header().SelfCluster(0), kV3SuperblockCluster) << c.file;
    EXPECT_EQ(superblock.Checkpoint(0), c.checkpoints[0]) << c.file;
    EXPECT_EQ(superblock.Checkpoint(1), c.checkpoints[1]) << c.file;
    // The two 8-byte checkpoint numbers start at 0xC0, so the self-reference follows them
    // directly: 0xC0 + 2 × 8 = 0xD0.
    EXPECT_EQ(superblock.SelfReferenceOffset(), 0xD0u) << c.file;
    EXPECT_EQ(superblock.SelfReferenceSize(), c.selfReferenceSize) << c.file;
    EXPECT_EQ(superblock.SelfReference().ChecksumType(), V3ChecksumType::Crc32c) << c.file;
    // The page header's volume signature folds the superblock's GUID.
    EXPECT_EQ(superblock.Header().VolumeSignature(), superblock.VolumeSignatureFromGuid())
        << c.file;
    // The checksum is taken over one cluster, so the superblock's 4,096 bytes are cut out of the
    // longer volume start first.
    const ByteView cluster = *View(bytes).Sub(c.at, c.geometry.clusterBytes);
    const V3ChecksumCheck check = superblock.CheckChecksum(cluster);
    EXPECT_EQ(check.outcome, V3ChecksumOutcome::Matches) << c.file;
    EXPECT_EQ(check.computed, superblock.SelfReference().StoredCrc()) << c.file;
  }
}

TEST(RealV3Volume, Checkpoint31ListsThirteenRootsInline) {
  const auto bytes = ReadV3Fixture("v31_checkpoint.bin");
  REQUIRE_V3_FIXTURE(bytes);
  CReFSV3Checkpoint checkpoint;
  // Cluster 5,112 is the first checkpoint the 3.1 superblock names. No layout is passed, because
  // the checkpoint carries its own version and the decoder picks the form of the root list from
  // it.
  checkpoint.Expect(5'112, Geometry31());
  ASSERT_EQ(DecodeAt(View(bytes), checkpoint, 0), 1) << checkpoint.Why().field;
  EXPECT_EQ(checkpoint.Version(), (ReFSVersion{3, 1}));
  EXPECT_EQ(checkpoint.ListForm(), RootListForm::Inline);
  EXPECT_EQ(checkpoint.Clock(), 0x21u);
  EXPECT_EQ(checkpoint.AllocatorClock(), 0x19u);
  // The first cluster of each root, in list order; the container table and
  // its copy (roots 7 and 8) lie in the identity-mapped start.
  const std::uint64_t kRoots[13] = {78'770, 75'888, 75'900, 78'502, 78'626, 78'690, 75'892,
                                    84,     92,     78'506, 78'486, 75'896, 88};
  for (std::uint8_t i = 0; i < 13; ++i) {
    const auto root = static_cast<V3Root>(i);
    // The references lie back to back, 0x68 (104) bytes each: root 1 is at 0x1A0 and root 12 at
    // 0x618. The index is printed as an int because a uint8_t would be streamed as a character.
    EXPECT_EQ(checkpoint.RootOffset(root), 0x138u + 0x68u * i) << int{i};
    EXPECT_EQ(checkpoint.Root(root).Cluster(0), kRoots[i]) << int{i};
    EXPECT_EQ(checkpoint.Root(root).ChecksumType(), V3ChecksumType::Crc64) << int{i};
  }
  const V3ChecksumCheck check = checkpoint.CheckChecksum(View(bytes));
  EXPECT_EQ(check.outcome, V3ChecksumOutcome::Matches);
  EXPECT_EQ(check.computed, checkpoint.SelfReference().StoredCrc());
}

TEST(RealV3Volume, TablePagesNameThemselvesAndEndTheirKeyIndexExclusively) {
  struct Case {
    const char* file;
    std::uint64_t self;
    std::uint64_t tableId;
    std::uint32_t indexStart, count;
  };
  const Case kCases[] = {
      {"v314_container_table_page.bin", 16'384, 0xB, 15'944, 88},
      {"v314_object_table_page.bin", 67'588, 0x2, 15'704, 12},
      {"v314_root_directory_page.bin", kRootDirectoryVirtual, kRootDirectoryId, 16'196, 1},
  };
  for (const Case& c : kCases) {
    const auto bytes = ReadV3Fixture(c.file);
    REQUIRE_V3_FIXTURE(bytes);
    CReFSV3PageHeader header;
    // The page must name four consecutive clusters starting at this one. For the object table and
    // the root directory these are virtual numbers, not the places where the pages lie on the
    // volume.
    header.Expect(V3PageKind::TableNode, 4, c.self, 0);
    ASSERT_EQ(DecodeAt(View(bytes), header, 0), 1) << c.file << ": " << header.Why().field;
    for (std::uint32_t slot = 0; slot < 4; ++slot)
      EXPECT_EQ(header.SelfCluster(slot), c.self + slot) << c.file;
    EXPECT_EQ(header.TableId(), c.tableId) << c.file;
    V3RowsEnd end = V3RowsEnd::Decoded;
    FieldRefusal why;
    const auto headers = DecodeV3NodeHeaders(View(bytes), end, why);
    ASSERT_TRUE(headers) << c.file << ": " << why.field;
    EXPECT_EQ(headers->header.KeyIndexStart(), c.indexStart) << c.file;
    EXPECT_EQ(headers->header.KeyIndexCount(), c.count) << c.file;
    // Each index entry takes 4 bytes and the end is one past the last: 15,944 + 4 × 88 = 16,296.
    // Offsets count from the node header, which is at 0x58 in the container table's page, so the
    // index ends at 88 + 16,296 = 16,384, the end of the page.
    EXPECT_EQ(headers->header.KeyIndexEnd(), c.indexStart + 4 * c.count) << c.file;
    EXPECT_EQ(headers->header.Level(), 0) << c.file;
    // The header's count is compared with the rows the walk really delivers, which ties the two
    // ways of reading the page together.
    EXPECT_EQ(RowsOf(View(bytes)).rows.size(), c.count) << c.file;
  }
}

TEST(RealV3Volume, ContainerTableMapsTheRootDirectoryWhereItLies) {
  const auto page = ReadV3Fixture("v314_container_table_page.bin");
  const auto objects = ReadV3Fixture("v314_object_table_page.bin");
  const auto root = ReadV3Fixture("v314_root_directory_page.bin");
  REQUIRE_V3_FIXTURE(page);
  REQUIRE_V3_FIXTURE(objects);
  REQUIRE_V3_FIXTURE(root);
  const V3Geometry geometry = Geometry314();

  // The container table's own page is found without the table.
  ContainerMap map(geometry);
  EXPECT_EQ(map.TranslateBootstrap(16'384).physical, 16'384u);
  const ContainerPageLoad load = AddContainerPage(View(page), 16'384, geometry, map);
  EXPECT_FALSE(load.pageRefused) << load.why.field;
  EXPECT_EQ(load.rowsTaken, 88u);
  EXPECT_EQ(load.rowsRefused, 0u) << load.why.field << " " << load.why.found;
  // Finish follows the last page added and precedes the lookups through Translate; only the
  // bootstrap translation above is asked of the map before it is filled.
  map.Finish();
  EXPECT_EQ(map.Containers(), 88u);
  EXPECT_EQ(map.RefusalCount(), 0u);

  // The container rows: ids 2 to 89, container 2 at cluster 0, 4 at
  // 1,884,160, 5 at 15,695,872.
  const RowList rows = RowsOf(View(page));
  ASSERT_EQ(rows.rows.size(), 88u);
  // Pairs of row index and first cluster. The ids run on without a gap, so index + 2 is the id,
  // but the places do not follow that order: container 5 lies far behind container 6.
  const std::pair<std::size_t, std::uint64_t> kFirstClusters[] = {
      {0, 0}, {1, 147'456}, {2, 1'884'160}, {3, 15'695'872}, {4, 16'384}, {87, 1'392'640}};
  for (const auto& [index, first] : kFirstClusters) {
    CReFSV3ContainerRow row;
    row.Expect(index + 2, geometry.clustersPerContainer);
    ASSERT_EQ(row.Parse(rows.rows[index].value), 1) << index << ": " << row.Why().field;
    EXPECT_EQ(row.ContainerId(), index + 2);
    EXPECT_EQ(row.FirstCluster(), first) << index;
    EXPECT_EQ(row.ClusterCount(), 16'384u);
  }

  // The object table's own page, at virtual 67,588 through container 2.
  EXPECT_EQ(map.Translate(67'588).physical, 2'052u);
  // Its row of the root directory names virtual 80,384 with a CRC64 ...
  const V3Layout& layout = *FindV3Layout({3, 14});
  // Stays empty unless the object table has a row with the root directory's id, so the assertion
  // after the loop tells a missing row from one that fails to parse.
  std::optional<CReFSV3ObjectRow> rootRow;
  // The range is bound to a member of the temporary RowList, which keeps the whole list alive
  // until the loop ends.
  for (const V3Row& r : RowsOf(View(objects)).rows) {
    if (V3ObjectKeyId(r.key) != kRootDirectoryId) continue;
    rootRow.emplace();
    // The layout must be set before Parse, because the row holds a page reference whose size
    // depends on the version.
    rootRow->SetLayout(layout);
    ASSERT_EQ(rootRow->Parse(r.value), 1) << rootRow->Why().field;
  }
  ASSERT_TRUE(rootRow);
  const CReFSV3PageReference& reference = rootRow->Reference();
  for (std::uint32_t slot = 0; slot < 4; ++slot)
    EXPECT_EQ(reference.Cluster(slot), kRootDirectoryVirtual + slot);
  EXPECT_EQ(reference.ChecksumType(), V3ChecksumType::Crc64);
  // ... which lies at physical 14,848 ...
  const ClusterTranslation at = map.Translate(reference.Cluster(0));
  EXPECT_EQ(at.fault, TranslationFault::None) << at.why.expected;
  // 80,384 = 2 × 32,768 + 14,848: each container id spans twice 16,384 virtual clusters, the
  // quotient is the container and the remainder the cluster within it. Container 2 starts at
  // cluster 0, so the remainder is already the physical cluster. The object table's 67,588 gives
  // 2,052 in the same way.
  EXPECT_EQ(at.container, 2u);
  EXPECT_EQ(at.physical, kRootDirectoryPhysical);
  // ... and whose page holds the CRC64 the row stores.
  const V3ChecksumCheck check = CheckPageChecksum(View(root), reference);
  EXPECT_EQ(check.outcome, V3ChecksumOutcome::Matches);
  // Both sides are also held to the literal, so a computed and a stored value that went wrong
  // together would not pass.
  EXPECT_EQ(check.computed, 0x3F1C7F8CACD27211u);
  EXPECT_EQ(reference.StoredCrc(), 0x3F1C7F8CACD27211u);
  // The root directory's page holds the directory's own record only.
  const RowList rootRows = RowsOf(View(root));
  ASSERT_EQ(rootRows.rows.size(), 1u);
  EXPECT_EQ(rootRows.rows[0].key.size(), 4u);
}

}  // namespace
}  // namespace refsdig
