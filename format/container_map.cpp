/*
 * Collects container rows, tests each against the volume's geometry, and turns virtual cluster
 * numbers into physical ones. The constructor derives the shift that the rest relies on, Add takes
 * rows in any order, and Finish flags conflicts and leaves the rows sorted by id. Translate
 * answers only after Finish, since its binary search needs that order. TranslateBootstrap needs
 * just the shift, so it works while the table itself is still being read. Refused rows are
 * recorded in the map through Keep; refused addresses are reported only in the returned
 * translation.
 */
#include "format/container_map.h"

#include <algorithm>
#include <bit>
#include <new>

namespace refsdig {
namespace {

// Without a volume size, a bound on rows that no real table reaches
// (the 3.14 volume in the fixtures has 88 rows for 959 containers).
constexpr std::uint64_t kRowsWithoutVolume = std::uint64_t{1} << 20;

}  // namespace

ContainerMap::ContainerMap(const V3Geometry& geometry) : geometry_(geometry) {
  const std::uint64_t clusters = geometry.clustersPerContainer;
  // With 16,384 clusters per container, countr_zero gives 14 and the shift is 15. A count of 1
  // still gives a shift of 1, which leaves 0 free to mean that the geometry cannot translate. The
  // 2^32 limit keeps the shift at 33 or less, below the 64 at which shifting a 64-bit value is
  // undefined.
  if (clusters != 0 && std::has_single_bit(clusters) && clusters <= (std::uint64_t{1} << 32))
    shift_ = static_cast<std::uint32_t>(std::countr_zero(clusters)) + 1;
}

std::uint64_t ContainerMap::MaximumRows() const {
  if (geometry_.volumeClusters == 0 || geometry_.clustersPerContainer == 0)
    return kRowsWithoutVolume;
  // One row per container of physical clusters, at most.
  return geometry_.volumeClusters / geometry_.clustersPerContainer + 1;
}

// Hands its argument back, so that a caller can record a refusal and return it in one expression.
FieldRefusal ContainerMap::Keep(FieldRefusal why) {
  ++refusalCount_;
  if (refusals_.size() < kKeptRefusals) {
    try {
      refusals_.push_back(why);
    } catch (const std::bad_alloc&) {
      // The count still says it happened.
    }
  }
  return why;
}

FieldRefusal ContainerMap::Add(const CReFSV3ContainerRow& row) {
  const std::uint64_t id = row.ContainerId();
  const auto refuse = [&](const char* field, std::uint64_t found, const char* expected) {
    return Keep({kStructure, field, expected, found, 0});
  };
  if (finished_) return refuse("container id", id, "a row read before the map was loaded");
  if (row.IsValid() == 0) return Keep(row.Why());
  if (shift_ == 0)
    return refuse("clusters per container", geometry_.clustersPerContainer,
                  "a power of two, from the boot sector");
  if (id < kIdentityContainers)
    return refuse("container id", id, "2 or more: containers 0 and 1 map onto themselves");
  // Ids past what a 64-bit virtual cluster can select cannot be reached.
  if (id > (UINT64_MAX >> shift_))
    return refuse("container id", id, "a container a virtual cluster can select");
  const std::uint64_t first = row.FirstCluster();
  const std::uint64_t clusters = geometry_.clustersPerContainer;
  // Subtraction keeps the end from wrapping. In a volume of 100,000 clusters, a container of
  // 16,384 that starts at 90,000 is refused, as only 10,000 remain.
  if (geometry_.volumeClusters != 0 &&
      (first > geometry_.volumeClusters || clusters > geometry_.volumeClusters - first))
    return refuse("first cluster", first, "a container that ends inside the volume");
  // Needed when the volume size is unknown and the test above is skipped: Translate adds up to
  // clusters - 1 to the first cluster, and that sum must not wrap.
  if (first > UINT64_MAX - clusters)
    return refuse("first cluster", first, "a container that ends before 2^64 clusters");
  if (mappings_.size() >= MaximumRows())
    return refuse("row count", mappings_.size() + 1, "at most one row per container of the volume");
  try {
    mappings_.push_back({id, first, false});
  } catch (const std::bad_alloc&) {
    return refuse("row count", mappings_.size() + 1, "rows that fit in memory");
  }
  return {};
}

void ContainerMap::Finish() {
  if (finished_) return;
  finished_ = true;
  // Clusters shared by two containers: by first cluster, each band must end
  // before the next begins (bands are the same size, so neighbours suffice).
  std::sort(mappings_.begin(), mappings_.end(),
            [](const Mapping& a, const Mapping& b) { return a.firstCluster < b.firstCluster; });
  for (std::size_t i = 1; i < mappings_.size(); ++i) {
    // The sort keeps this unsigned difference from wrapping. With 16,384 clusters per container,
    // starts of 0 and 16,384 pass, while 0 and 10,000 flag both rows.
    if (mappings_[i].firstCluster - mappings_[i - 1].firstCluster <
        geometry_.clustersPerContainer) {
      mappings_[i].mappedTwice = mappings_[i - 1].mappedTwice = true;
      Keep({kStructure, "first cluster", "clusters no other container maps",
            mappings_[i].firstCluster, 0});
    }
  }
  // This order is the one Translate searches by, and it puts equal ids side by side. Flagged rows
  // stay in the vector, so their addresses are refused as MappedTwice and not as NoContainer, and
  // Containers() still counts them.
  std::sort(mappings_.begin(), mappings_.end(),
            [](const Mapping& a, const Mapping& b) { return a.id < b.id; });
  for (std::size_t i = 1; i < mappings_.size(); ++i) {
    if (mappings_[i].id == mappings_[i - 1].id) {
      mappings_[i].mappedTwice = mappings_[i - 1].mappedTwice = true;
      Keep({kStructure, "container id", "a container one row names", mappings_[i].id, 0});
    }
  }
}

ClusterTranslation ContainerMap::Refuse(std::uint64_t virtualCluster, TranslationFault fault,
                                        std::uint64_t container, const char* reason) const {
  ClusterTranslation t;
  t.fault = fault;
  t.container = container;
  t.why = {kStructure, "virtual cluster", reason, virtualCluster, 0};
  return t;
}

ClusterTranslation ContainerMap::Identity(std::uint64_t virtualCluster) const {
  // A volume size of 0 means unknown and skips the test. Otherwise the last valid cluster is
  // volumeClusters - 1.
  if (geometry_.volumeClusters != 0 && virtualCluster >= geometry_.volumeClusters)
    return Refuse(virtualCluster, TranslationFault::PastVolume, virtualCluster >> shift_,
                  "a cluster inside the volume");
  ClusterTranslation t;
  t.physical = virtualCluster;
  t.container = virtualCluster >> shift_;
  return t;
}

ClusterTranslation ContainerMap::TranslateBootstrap(std::uint64_t virtualCluster) const {
  if (shift_ == 0)
    return Refuse(virtualCluster, TranslationFault::NotLoaded, 0,
                  "a geometry with a power-of-two count of clusters per container");
  const std::uint64_t container = virtualCluster >> shift_;
  if (container >= kIdentityContainers)
    return Refuse(virtualCluster, TranslationFault::Loop, container,
                  "a container table page in containers 0 or 1, found without the table");
  return Identity(virtualCluster);
}

ClusterTranslation ContainerMap::Translate(std::uint64_t virtualCluster) const {
  if (!IsLoaded())
    return Refuse(virtualCluster, TranslationFault::NotLoaded, 0,
                  "a container table loaded before translating");
  const std::uint64_t container = virtualCluster >> shift_;
  if (container < kIdentityContainers) return Identity(virtualCluster);
  // Where several rows share an id this finds the first of them, which Finish has flagged along
  // with the others.
  const auto it = std::lower_bound(mappings_.begin(), mappings_.end(), container,
                                   [](const Mapping& m, std::uint64_t id) { return m.id < id; });
  if (it == mappings_.end() || it->id != container)
    return Refuse(virtualCluster, TranslationFault::NoContainer, container,
                  "a container the container table maps");
  if (it->mappedTwice)
    return Refuse(virtualCluster, TranslationFault::MappedTwice, container,
                  "a container mapped once, onto clusters of its own");
  // The mask works because the count is a power of two. With 16,384 clusters per container it is
  // 16,383, so virtual cluster 80,384 selects container 2 and keeps an offset of 14,848 within it.
  const std::uint64_t physical =
      it->firstCluster + (virtualCluster & (geometry_.clustersPerContainer - 1));
  if (geometry_.volumeClusters != 0 && physical >= geometry_.volumeClusters)
    return Refuse(virtualCluster, TranslationFault::PastVolume, container,
                  "a cluster inside the volume");
  ClusterTranslation t;
  t.physical = physical;
  t.container = container;
  return t;
}

}  // namespace refsdig
