#include "host/recovery/content_copy.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include "tools/sha256.h"

namespace refsdig::host {
namespace {
constexpr std::size_t kChunkBytes = 1 << 20;

// The chunk a file needs: its size up to kChunkBytes, left unfilled. A
// recovery of many small files would otherwise zero a megabyte for each,
// and the allocator would map and unmap it every time.
std::size_t ChunkBytesFor(const Item& item) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(item.size, 1, kChunkBytes));
}
}  // namespace

CopyResult CopyContent(ImageSource& image, const Item& item, const PartitionGeometry& geometry,
                       const ContentSink& sink) {
  CopyResult result;
  mkimage::Sha256 hash;
  const std::size_t chunkBytes = ChunkBytesFor(item);
  const std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[chunkBytes]);
  if (!chunk) {
    result.sha256 = hash.FinishHex();
    return result;
  }
  const FileLayout layout = LayOut(item, geometry);
  bool stopped = false;
  for (const ByteRun& run : layout.runs) {
    std::uint64_t done = 0;
    while (done < run.length) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, run.length - done));
      const std::span<std::uint8_t> part(chunk.get(), want);
      std::size_t got = want;
      if (run.imageOffset) {
        // A run placed at the very top of the range must not wrap round to
        // the start of the image.
        if (done > std::numeric_limits<std::uint64_t>::max() - *run.imageOffset) {
          got = 0;
        } else {
          const std::optional<std::size_t> read = image.ReadAt(*run.imageOffset + done, part);
          got = read ? *read : 0;
        }
      } else {
        std::fill(part.begin(), part.end(), std::uint8_t{0});
      }
      if (got > 0) {
        const std::span<const std::uint8_t> have(chunk.get(), got);
        if (!sink(have)) {
          result.sinkFailed = true;
          stopped = true;
          break;
        }
        hash.Update(have);
        result.written += got;
        done += got;
      }
      if (got < want) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
  }
  result.complete = !stopped && result.written == item.size;
  result.sha256 = hash.FinishHex();
  return result;
}

}  // namespace refsdig::host
