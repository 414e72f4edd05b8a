// A file's bytes read from the image in order, sparse runs as zeros, handed
// to a sink chunk by chunk and hashed as they go. A read that fails is tried
// again, then sector by sector: what still cannot be read is written as
// zeros, recorded as ranges of the file, and the copy goes on. The copy
// stops at the first byte it cannot have at all (a run past the end of the
// image, runs that end before the size): the file is then short.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "host/image/image_source.h"
#include "host/items/file_layout.h"
#include "host/items/item.h"

namespace refsdig::host {

// A failed read is made this many more times before it is split into
// sectors: a disk that fails now and then often answers the next time.
constexpr unsigned kReadRetries = 2;
// A failing disk may fail everywhere: the ranges kept for a file are
// bounded, the others only counted.
constexpr std::size_t kMaxUnreadableRanges = 256;

struct UnreadableRange {
  std::uint64_t fileOffset = 0;
  std::uint64_t length = 0;
  bool operator==(const UnreadableRange&) const = default;
};

struct CopyResult {
  std::uint64_t written = 0;
  bool complete = false;    // every byte up to the size written, read or zeros
  bool sinkFailed = false;  // the sink refused a chunk
  std::string sha256;       // of the `written` bytes
  // Written as zeros as they could not be read; adjacent ranges merged,
  // in file order, the first kMaxUnreadableRanges of them.
  std::vector<UnreadableRange> unreadable;
  std::uint64_t unreadableLeftOut = 0;  // ranges past those kept
  std::uint64_t unreadableBytes = 0;    // in every range, kept or not
};

// The sink gets consecutive chunks; false stops the copy.
using ContentSink = std::function<bool(std::span<const std::uint8_t>)>;

// Throws what the digest throws when the system cannot compute one: a copy
// without its digest is not reported.
CopyResult CopyContent(ImageSource& image, const Item& item, const PartitionGeometry& geometry,
                       const ContentSink& sink);

}  // namespace refsdig::host
