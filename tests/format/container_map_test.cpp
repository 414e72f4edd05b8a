// The container map: loaded once from container rows, every translation
// bounded and checked. Rows are written here as the real 3.14 table writes
// them (160-byte values, first cluster at 0x90, cluster count at 0x98), on
// a small geometry of 16 clusters per container.
#include "format/container_map.h"

#include <gtest/gtest.h>

#include "tests/support/bytes.h"

namespace refsdig {
namespace {

using test::Bytes;

constexpr std::uint64_t kPerContainer = 16;  // shift 5: containers of 32 virtual clusters
constexpr std::uint64_t kVolumeClusters = 320;

V3Geometry SmallGeometry() {
  V3Geometry g;
  g.clustersPerContainer = kPerContainer;
  g.volumeClusters = kVolumeClusters;
  return g;
}

CReFSV3ContainerRow Row(std::uint64_t id, std::uint64_t first,
                        std::uint64_t clusters = kPerContainer) {
  Bytes value(CReFSV3ContainerRow::kSize);
  value.Put<std::uint64_t>(0, id).Put<std::uint64_t>(8, 0x100000000);
  value.Put<std::uint64_t>(0x90, first).Put<std::uint64_t>(0x98, clusters);
  CReFSV3ContainerRow row;
  row.Expect(id, kPerContainer);
  row.Parse(ByteView(value.data(), value.size()));
  return row;
}

// Containers 2, 3 and 5 mapped; 6 twice; 7 and 8 onto shared clusters.
ContainerMap LoadedMap() {
  ContainerMap map(SmallGeometry());
  for (const auto& [id, first] : std::initializer_list<std::pair<std::uint64_t, std::uint64_t>>{
           {2, 160}, {3, 96}, {5, 304}, {6, 64}, {6, 80}, {7, 200}, {8, 208}})
    EXPECT_FALSE(map.Add(Row(id, first)).IsRefusal()) << id;
  map.Finish();
  return map;
}

TEST(ContainerMap, TranslatesThroughItsRowsAndRefusesWithTheReason) {
  const ContainerMap map = LoadedMap();
  struct Case {
    const char* name;
    std::uint64_t virtualCluster;
    TranslationFault fault;
    std::uint64_t physical;
  };
  const Case kCases[] = {
      {"identity start", 5, TranslationFault::None, 5},
      {"last of container 1", 63, TranslationFault::None, 63},
      {"container 2", 64 + 3, TranslationFault::None, 163},
      // The bit between container and cluster is dropped, as every source
      // that translates drops it.
      {"container 2, bit 4 set", 64 + 16 + 3, TranslationFault::None, 163},
      {"container 3, its last cluster", 96 + 15, TranslationFault::None, 111},
      {"container 5, the volume's last container", 160 + 15, TranslationFault::None, 319},
      {"container 4: no row", 128, TranslationFault::NoContainer, 0},
      {"past every row", UINT64_MAX, TranslationFault::NoContainer, 0},
      {"container 6: two rows", 192, TranslationFault::MappedTwice, 0},
      {"container 7: shares clusters with 8", 224, TranslationFault::MappedTwice, 0},
      {"container 8: shares clusters with 7", 256, TranslationFault::MappedTwice, 0},
  };
  for (const Case& c : kCases) {
    const ClusterTranslation t = map.Translate(c.virtualCluster);
    EXPECT_EQ(t.fault, c.fault) << c.name;
    if (c.fault == TranslationFault::None) {
      EXPECT_EQ(t.physical, c.physical) << c.name;
    } else {
      EXPECT_FALSE(t.physical) << c.name;
      EXPECT_STREQ(t.why.field, "virtual cluster") << c.name;
      EXPECT_EQ(t.why.found, c.virtualCluster) << c.name;
    }
  }
  // Both rows of 6 and the pair 7 and 8, each said once.
  EXPECT_EQ(map.RefusalCount(), 2u);
}

TEST(ContainerMap, RefusesRowsItCannotTrust) {
  struct Case {
    const char* name;
    CReFSV3ContainerRow row;
    const char* field;
    std::uint64_t found;
  };
  const Case kCases[] = {
      {"past the volume", Row(4, kVolumeClusters - kPerContainer + 1), "first cluster",
       kVolumeClusters - kPerContainer + 1},
      {"starts past the volume", Row(4, UINT64_MAX), "first cluster", UINT64_MAX},
      {"identity container 1", Row(1, 32), "container id", 1},
      {"identity container 0", Row(0, 32), "container id", 0},
      {"another container size", Row(4, 32, 8), "cluster count", 8},
      {"past what a cluster can select", Row(UINT64_MAX, 32), "container id", UINT64_MAX},
  };
  for (const Case& c : kCases) {
    ContainerMap map(SmallGeometry());
    const FieldRefusal why = map.Add(c.row);
    EXPECT_STREQ(why.field, c.field) << c.name;
    EXPECT_EQ(why.found, c.found) << c.name;
    map.Finish();
    EXPECT_EQ(map.Containers(), 0u) << c.name;
    ASSERT_EQ(map.Refusals().size(), 1u) << c.name;
    EXPECT_STREQ(map.Refusals()[0].field, c.field) << c.name;
  }
}

TEST(ContainerMap, IsLoadedOnceAndBoundsItsRows) {
  ContainerMap map(SmallGeometry());
  EXPECT_EQ(map.Translate(5).fault, TranslationFault::NotLoaded) << "before the load ends";
  // One row per container of the volume, and one more, at most.
  const std::uint64_t most = kVolumeClusters / kPerContainer + 1;
  for (std::uint64_t id = 2; id < 2 + most; ++id)
    EXPECT_FALSE(map.Add(Row(id, (id - 2) % 20 * kPerContainer)).IsRefusal()) << id;
  const FieldRefusal tooMany = map.Add(Row(2 + most, 0));
  EXPECT_STREQ(tooMany.field, "row count");
  EXPECT_EQ(tooMany.found, most + 1);
  map.Finish();
  EXPECT_STREQ(map.Add(Row(40, 0)).field, "container id") << "after the load ended";
  EXPECT_EQ(map.Translate(5).physical, 5u);

  // A geometry that cannot translate refuses every address.
  V3Geometry odd = SmallGeometry();
  odd.clustersPerContainer = 24;
  ContainerMap unusable(odd);
  unusable.Finish();
  EXPECT_EQ(unusable.Translate(5).fault, TranslationFault::NotLoaded);
  EXPECT_STREQ(unusable.Add(Row(2, 0)).field, "container id");
}

TEST(ContainerMap, FindsTheContainerTableOnlyInTheIdentityStart) {
  V3Geometry g = SmallGeometry();
  g.volumeClusters = 40;  // the identity start itself ends past the volume
  const ContainerMap map(g);
  struct Case {
    std::uint64_t virtualCluster;
    TranslationFault fault;
  };
  const Case kCases[] = {
      {20, TranslationFault::None},         {39, TranslationFault::None},
      {40, TranslationFault::PastVolume},   {64, TranslationFault::Loop},
      {UINT64_MAX, TranslationFault::Loop},
  };
  for (const Case& c : kCases) {
    const ClusterTranslation t = map.TranslateBootstrap(c.virtualCluster);
    EXPECT_EQ(t.fault, c.fault) << c.virtualCluster;
    if (c.fault == TranslationFault::None) {
      EXPECT_EQ(t.physical, c.virtualCluster);
    }
  }
}

}  // namespace
}  // namespace refsdig
