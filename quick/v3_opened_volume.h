// What opening a ReFS 3.x volume leaves for the walks that follow it: the
// geometry, the container map loaded once from the newest checkpoint, the
// layout of its version, and the references of the object table and the
// root directory; with the reader of physical clusters and of pages whose
// clusters the map places, each read bounded by the volume and the device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "format/container_map.h"
#include "format/v3_geometry.h"
#include "format/v3_layout.h"
#include "format/v3_page_reference.h"
#include "refsdig/refs_v3_volume.h"
#include "refsdig/sector_device.h"

namespace refsdig {

inline constexpr char kV3Reader[] = "3.x volume";

inline FieldRefusal V3Unreadable(const char* what, std::uint64_t cluster) {
  return {kV3Reader, what, "clusters the device can read", cluster, 0};
}

class V3ClusterReader {
 public:
  V3ClusterReader(ISectorDevice& device, const V3Geometry& geometry, std::uint32_t sectorBytes)
      : device_(device),
        geometry_(geometry),
        sectorsPerCluster_(geometry.clusterBytes / sectorBytes) {}

  // `count` physical clusters from `first` into `out` at `at`; false when
  // they lie past the volume or the device does not give them.
  bool Read(std::uint64_t first, std::uint64_t count, std::vector<std::uint8_t>& out,
            std::size_t at) {
    if (first >= geometry_.volumeClusters || count > geometry_.volumeClusters - first) return false;
    const std::uint64_t bytes = count * geometry_.clusterBytes;
    if (at > out.size() || bytes > out.size() - at) return false;
    return device_.ReadSectors(out.data() + at, first * sectorsPerCluster_,
                               count * sectorsPerCluster_) != 0;
  }

 private:
  ISectorDevice& device_;
  V3Geometry geometry_;
  std::uint64_t sectorsPerCluster_;
};

// The page a reference names, each of its clusters placed by `translate`
// (a page of 4 KiB clusters may lie in four places). A slot left zero
// follows the one before it.
template <class Translate>
std::optional<FieldRefusal> ReadV3Page(V3ClusterReader& reader, const V3Geometry& geometry,
                                       const CReFSV3PageReference& reference, Translate translate,
                                       std::vector<std::uint8_t>& page) {
  page.assign(geometry.PageBytes(), 0);
  std::uint64_t previous = 0;
  for (std::uint32_t slot = 0; slot < geometry.clustersPerPage; ++slot) {
    const std::uint64_t named = reference.Cluster(slot);
    const std::uint64_t virtualCluster = named != 0 || slot == 0 ? named : previous + 1;
    previous = virtualCluster;
    const ClusterTranslation t = translate(virtualCluster);
    if (!t.physical) return t.why;
    if (!reader.Read(*t.physical, 1, page, std::size_t{slot} * geometry.clusterBytes))
      return V3Unreadable("page cluster", *t.physical);
  }
  return std::nullopt;
}

struct V3OpenedVolume {
  explicit V3OpenedVolume(const V3Geometry& g) : geometry(g), map(g) {}

  V3Geometry geometry;
  ContainerMap map;
  const V3Layout* layout = nullptr;
  std::unique_ptr<V3ClusterReader> reader;
  CReFSV3PageReference objectTable;
  CReFSV3PageReference rootDirectory;
};

// Opens the volume on `device` as InspectReFSV3Volume does; when it reaches
// the root directory's page, `opened` holds what the walks need. Throws
// std::bad_alloc when memory runs out.
ReFSV3Inspection OpenReFSV3Volume(ISectorDevice& device, std::unique_ptr<V3OpenedVolume>& opened);

}  // namespace refsdig
