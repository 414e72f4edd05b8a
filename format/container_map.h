// ReFS 3.x address translation: most page and extent addresses are virtual
// cluster numbers, which the container table maps to physical ones. The map
// is loaded once, from the table's rows, and every translation is bounded
// and checked: an address is refused with its reason, never followed
// blindly.
//
// The translation, for C clusters per container (a power of two):
//   container  = V >> (log2(C) + 1)
//   physical   = first cluster of that container's row + (V mod C)
// and V below 2 << log2(C) (containers 0 and 1, where the container table
// itself lies) is its own physical address. refsprogs (node.c) and the
// independent reader the shared fixtures' README names agree on the shift
// and on the identity start, and the real 3.14 root directory (virtual
// 80,384 → physical 14,848 through container 2) fits only it; libfsrefs
// and refs-forensic divide V by C instead (container 4 there, whose row
// leads elsewhere). Where the sources differ on the low bits: all that
// translate take V mod C within the container, so the bit between the
// container and the cluster (bit log2(C)) is dropped, unexplained.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "format/v3_container_row.h"
#include "format/v3_geometry.h"
#include "interface/field_refusal.h"

namespace refsdig {

enum class TranslationFault : std::uint8_t {
  None,
  NotLoaded,    // the map is not loaded, or the geometry cannot translate
  NoContainer,  // no row maps the address's container
  PastVolume,   // the container, or the cluster, lies past the volume's end
  MappedTwice,  // two rows name the container, or map it onto another's clusters
  Loop,         // a container table page that only the container table could place
};

struct ClusterTranslation {
  std::optional<std::uint64_t> physical;
  TranslationFault fault = TranslationFault::None;
  std::uint64_t container = 0;
  FieldRefusal why;  // the virtual cluster and the reason, when refused
};

class ContainerMap {
 public:
  static constexpr char kStructure[] = "address translation";
  // Containers 0 and 1 are mapped onto themselves and have no row.
  static constexpr std::uint64_t kIdentityContainers = 2;
  // The refusals kept in full; the rest are only counted.
  static constexpr std::size_t kKeptRefusals = 16;

  explicit ContainerMap(const V3Geometry& geometry);

  // Takes one decoded row. A row refused here is left out, with its reason
  // kept (the field and the value refused; a map's refusals lie in no
  // bytes, so their position is 0). Rows after Finish are refused: the map
  // is loaded once.
  FieldRefusal Add(const CReFSV3ContainerRow& row);
  // Ends the load: containers that two rows name, or that share clusters,
  // are left out of the map (which of the two is right cannot be told) and
  // their addresses refused as mapped twice.
  void Finish();

  [[nodiscard]] ClusterTranslation Translate(std::uint64_t virtualCluster) const;
  // For the container table's own pages, which must be found without it: an
  // address outside the identity-mapped start is a loop.
  [[nodiscard]] ClusterTranslation TranslateBootstrap(std::uint64_t virtualCluster) const;

  [[nodiscard]] bool IsLoaded() const { return finished_ && shift_ != 0; }
  [[nodiscard]] std::size_t Containers() const { return mappings_.size(); }
  [[nodiscard]] const std::vector<FieldRefusal>& Refusals() const { return refusals_; }
  [[nodiscard]] std::uint64_t RefusalCount() const { return refusalCount_; }

 private:
  struct Mapping {
    std::uint64_t id = 0;
    std::uint64_t firstCluster = 0;
    bool mappedTwice = false;
  };

  FieldRefusal Keep(FieldRefusal why);
  [[nodiscard]] ClusterTranslation Refuse(std::uint64_t virtualCluster, TranslationFault fault,
                                          std::uint64_t container, const char* reason) const;
  [[nodiscard]] ClusterTranslation Identity(std::uint64_t virtualCluster) const;
  [[nodiscard]] std::uint64_t MaximumRows() const;

  V3Geometry geometry_;
  std::uint32_t shift_ = 0;  // log2(clusters per container) + 1; 0: cannot translate
  bool finished_ = false;
  std::vector<Mapping> mappings_;  // by id once finished
  std::vector<FieldRefusal> refusals_;
  std::uint64_t refusalCount_ = 0;
};

}  // namespace refsdig
