// One leaf page of the ReFS 3.x container table, read into the container
// map: its page header (an "MSB+" page of the container table or of its
// copy, ids 0xB and 0xC: the checkpoint's roots 7 and 8) and each of its
// rows. The caller adds every leaf page of the table, then finishes the
// map once.
#pragma once

#include <cstdint>

#include "format/byte_view.h"
#include "format/container_map.h"
#include "format/v3_geometry.h"
#include "interface/field_refusal.h"
#include "table/v3_rows.h"

namespace refsdig {

constexpr std::uint64_t kV3ContainerTableId = 0xB;
constexpr std::uint64_t kV3ContainerTableCopyId = 0xC;

struct ContainerPageLoad {
  bool pageRefused = false;
  FieldRefusal why;  // why the page, or its first refused row, was refused
  std::uint32_t rowsTaken = 0;
  std::uint32_t rowsRefused = 0;
};

// `firstCluster` is where the page was read (its own address; 0: any).
[[nodiscard]] ContainerPageLoad AddContainerPage(ByteView page, std::uint64_t firstCluster,
                                                 const V3Geometry& geometry, ContainerMap& map);

}  // namespace refsdig
