// A file's bytes read from the image in order, sparse runs as zeros, handed
// to a sink chunk by chunk and hashed as they go. The copy stops at the
// first byte it cannot have (a run past the end of the image, a read error,
// runs that end before the size): the file is then short.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "host/image/image_source.h"
#include "host/items/file_layout.h"
#include "host/items/item.h"

namespace refsdig::host {

struct CopyResult {
  std::uint64_t written = 0;
  bool complete = false;
  bool sinkFailed = false;  // the sink refused a chunk
  std::string sha256;       // of the `written` bytes
};

// The sink gets consecutive chunks; false stops the copy.
using ContentSink = std::function<bool(std::span<const std::uint8_t>)>;

// Throws what the digest throws when the system cannot compute one: a copy
// without its digest is not reported.
CopyResult CopyContent(ImageSource& image, const Item& item, const PartitionGeometry& geometry,
                       const ContentSink& sink);

}  // namespace refsdig::host
