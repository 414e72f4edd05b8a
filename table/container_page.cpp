#include "table/container_page.h"

#include "format/block_buffer.h"
#include "format/v3_container_row.h"
#include "format/v3_page_header.h"

namespace refsdig {
namespace {

constexpr char kStructure[] = "container table page";

struct RowLoader {
  const V3Geometry& geometry;
  ContainerMap& map;
  ContainerPageLoad& load;

  void Refused(const FieldRefusal& why) {
    if (load.rowsRefused++ == 0) load.why = why;
  }
  bool Row(const V3Row& row) {
    const auto id = V3ContainerKeyId(row.key);
    if (!id) {
      Refused({kStructure, "key length", "16", row.key.size(), row.at});
      return true;
    }
    CReFSV3ContainerRow decoded;
    decoded.Expect(*id, geometry.clustersPerContainer);
    decoded.Parse(row.value);
    const FieldRefusal why = map.Add(decoded);
    if (why.IsRefusal()) {
      Refused(why);
    } else {
      ++load.rowsTaken;
    }
    return true;
  }
  void OtherElement(std::uint64_t, const FieldRefusal& why) { Refused(why); }
};

}  // namespace

ContainerPageLoad AddContainerPage(ByteView page, std::uint64_t firstCluster,
                                   const V3Geometry& geometry, ContainerMap& map) {
  ContainerPageLoad load;
  const auto refusePage = [&load](const FieldRefusal& why) {
    load.pageRefused = true;
    load.why = why;
    return load;
  };
  CReFSV3PageHeader header;
  header.Expect(V3PageKind::TableNode, geometry.clustersPerPage, firstCluster,
                geometry.volumeClusters);
  if (!DecodeAt(page, header, 0)) return refusePage(header.Why());
  if (header.TableId() != kV3ContainerTableId && header.TableId() != kV3ContainerTableCopyId)
    return refusePage({kStructure, "table id", "0xB or 0xC, the container table or its copy",
                       header.TableId(), CReFSV3PageHeader::kTableIdAt});
  V3RowsEnd end = V3RowsEnd::Decoded;
  FieldRefusal why;
  const auto headers = DecodeV3NodeHeaders(page, end, why);
  if (!headers) return refusePage(why);
  // A branch's rows name pages, not containers.
  if (headers->header.Level() != 0)
    return refusePage({kStructure, "level", "0, a leaf", headers->header.Level(),
                       headers->node + CReFSV3NodeHeader::kLevelAt});
  RowLoader loader{geometry, map, load};
  (void)WalkV3Rows(page, loader, why);
  return load;
}

}  // namespace refsdig
