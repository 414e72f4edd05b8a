#include "tools/file_data.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "tools/sha256.h"

namespace refsdig::mkimage {

namespace {

constexpr std::size_t kContentChunk = 1u << 20;
constexpr unsigned kMaxDataThreads = 8;

// Calls `each` with the file's content, piece by piece, and where each
// piece lies on the disk.
template <class Each>
void ForEachPiece(const VolumeGeometry& geometry, const FileItem& file,
                  std::vector<std::uint8_t>& chunk, Each each) {
  const ContentStream stream(file.seed);
  std::uint64_t offset = 0;
  for (const Run& run : file.runs) {
    const std::uint64_t run_bytes = run.block_count * layout::kBlockSize;
    for (std::uint64_t within = 0; within < run_bytes && offset < file.size;) {
      const std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>({kContentChunk, run_bytes - within, file.size - offset}));
      std::span<const std::uint8_t> bytes;
      if (file.description->content) {
        bytes = {reinterpret_cast<const std::uint8_t*>(file.description->content->data()) + offset,
                 take};
      } else {
        chunk.resize(take);
        stream.Fill(offset, chunk);
        bytes = chunk;
      }
      each(geometry.BlockByte(run.first_block) + within, bytes);
      within += take;
      offset += take;
    }
  }
}

void HashFile(const VolumeGeometry& geometry, FileItem& file, std::vector<std::uint8_t>& chunk) {
  Sha256 hash;
  ForEachPiece(geometry, file, chunk,
               [&](std::uint64_t, std::span<const std::uint8_t> bytes) { hash.Update(bytes); });
  file.sha256 = hash.Finish();
}

}  // namespace

// Data goes out from this thread in block order (the host file system
// serialises writes to one file anyway); meanwhile other threads make the
// same content again to hash it. What a later write replaced goes out
// first: older versions written over in place (the oldest first), then the
// files, then those that took over another's blocks. An older version that
// shares its data with the next has nothing of its own to write.
void WriteFileData(VolumePlan& plan, ImageFile& image) {
  auto& files = plan.files;
  const VolumeGeometry& geometry = plan.geometry;
  std::vector<std::uint32_t> order;
  for (const FileItem& live : files)
    for (std::uint32_t v : live.versions)
      if (files[v].rewrite == VersionRewrite::kInPlace) order.push_back(v);
  for (int pass = 0; pass < 2; ++pass)
    for (std::uint32_t f = 0; f < files.size(); ++f)
      if (!files[f].FollowsNewerRuns() && (files[f].reuses >= 0) == (pass == 1)) order.push_back(f);
  std::vector<std::uint32_t> hash_order = order;
  for (std::uint32_t f = 0; f < files.size(); ++f)
    if (files[f].FollowsNewerRuns() && files[f].rewrite == VersionRewrite::kNone)
      hash_order.push_back(f);
  const unsigned threads =
      std::clamp(std::thread::hardware_concurrency(), 2u, kMaxDataThreads + 1) - 1;
  std::atomic<std::size_t> next{0};
  // What a hashing thread could not do (no memory, no digest) fails the
  // image on this thread once all are joined.
  std::mutex failure_lock;
  std::exception_ptr failure;
  const auto hash_files = [&] {
    try {
      std::vector<std::uint8_t> chunk;
      for (std::size_t i; (i = next.fetch_add(1)) < hash_order.size();)
        HashFile(geometry, files[hash_order[i]], chunk);
    } catch (...) {
      next = hash_order.size();
      const std::lock_guard hold(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 0; t < threads && hash_order.size() > 1; ++t) pool.emplace_back(hash_files);
    std::vector<std::uint8_t> chunk;
    for (std::uint32_t f : order)
      ForEachPiece(
          geometry, files[f], chunk,
          [&](std::uint64_t at, std::span<const std::uint8_t> bytes) { image.Write(at, bytes); });
  } catch (...) {
    next = hash_order.size();
    for (std::thread& t : pool) t.join();
    throw;
  }
  hash_files();
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace refsdig::mkimage
