// An image a rescue of a failing disk made, read as the disk: the blocks its
// mapfile does not mark finished hold whatever the rescue wrote there
// (zeros, or a fill pattern), not the disk's bytes, so a read that touches
// one fails as the disk's read of it did. Every layer above then treats them
// as unreadable, narrows the failure to the sector and records it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/image/image_source.h"
#include "host/image/read_map.h"

namespace refsdig::host {

// `source` behind `unrescued` (in image order, not overlapping), with the
// bytes before `first` and from `end` on unrescued too: the mapfile says
// nothing of them.
std::unique_ptr<ImageSource> WithUnrescuedRanges(std::unique_ptr<ImageSource> source,
                                                 std::vector<ImageRange> unrescued,
                                                 std::uint64_t first, std::uint64_t end);

struct MapfileOpening {
  std::unique_ptr<ImageSource> source;  // none when the mapfile is refused
  std::string error;
};
// Reads the mapfile at `path` (at most kMapfileMaxBytes) and puts `source`
// behind it.
MapfileOpening WithMapfile(std::unique_ptr<ImageSource> source, const std::string& path);

}  // namespace refsdig::host
