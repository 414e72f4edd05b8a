// The quick search of one volume, listed: the tool's default search. It
// reads the volume's boot sector and walks its live metadata, remnants of
// deleted entries included, and says why when there is no volume to walk.
#pragma once

#include <cstdint>
#include <optional>

#include "host/base/terminal_progress.h"
#include "host/image/image_source.h"
#include "host/session/search_outcome.h"

namespace refsdig::host {

// The quick search of the volume at the placement: one partition, numbered
// 1 (the caller numbers it as the user sees it). `byteLength`, the volume's
// size when a search found it elsewhere, ends its window there, where the
// copy of its boot sector lies; none: the window runs to the end of the
// image.
// With `listLaterVersions`, a 3.x volume's live tree is listed through the
// library's entry for it (no data runs yet, so only listings ask for it).
SearchOutcome RunQuickListing(ImageSource& image, const Placement& placement,
                              TerminalProgress& progress,
                              std::optional<std::uint64_t> byteLength = std::nullopt,
                              bool listLaterVersions = false);

// The bytes of a partition the complete search found, for the window of a
// quick search of it, when its first sector holds no boot sector that
// checks (unreadable or overwritten): its copy is then read in the
// partition's last sector. None when the first one checks, or when the
// size is not known or not in the image.
std::optional<std::uint64_t> WindowForBackupBootSector(ImageSource& image,
                                                       const PartitionListing& partition);

}  // namespace refsdig::host
