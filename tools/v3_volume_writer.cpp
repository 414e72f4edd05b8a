/*
 * Lays out a ReFS 3.x volume inside a disk image from a description and returns a manifest of
 * where everything landed. WriteV3Volume screens the description, then V3Writer runs its steps
 * over shared members: geometry, the directory list, the allocator and the root checksums.
 * ClusterAllocator hands out virtual clusters, and ContainerMap turns them into physical ones at
 * the moment of writing. Metadata is built from the bottom up, because a reference holds the
 * checksum of the page it names: directory tables, then the object table and other roots, then the
 * checkpoints, which the superblock points to.
 */
#include "tools/v3_volume_writer.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tools/content_stream.h"
#include "tools/ondisk_layout.h"
#include "tools/page_checksums.h"
#include "tools/sha256.h"
#include "tools/utf16.h"
#include "tools/v3_layout.h"

namespace refsdig::mkimage {

namespace {

using layout::Get;
using layout::Put;
using layout::PutBytes;
using Bytes = std::vector<std::uint8_t>;
using namespace v3;

// 2021-01-01 00:00 UTC as a FILETIME, as the 1.x writer's default times.
constexpr std::uint64_t kBaseFileTime = 132539328000000000ull;
// FILETIME counts units of 100 ns, so one second is ten million of them.
constexpr std::uint64_t kFileTimeSecond = 10000000ull;
// Checkpoint clocks: the first checkpoint is the newer.
constexpr std::uint64_t kNewestClock = 10;

// 64-bit FNV-1a over the bytes of the path. It depends on nothing but the path, so default times
// and content seeds stay the same when other files are added or reordered.
std::uint64_t PathSeed(const std::string& path) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : path) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

// Divides rather than masks, so `to` need not be a power of two, though it must not be zero.
// AlignUp(13, 8) is 20 / 8 * 8 = 16, and 0 stays 0.
constexpr std::uint64_t AlignUp(std::uint64_t n, std::uint64_t to) {
  return (n + to - 1) / to * to;
}

// ---- Geometry and the container map ------------------------------------------------

struct Geometry {
  // Everything here is filled in by SetGeometry; the zeros are not usable values, since both the
  // map and the allocator divide the volume by them.
  std::uint32_t bytes_per_sector = 0, cluster = 0;
  // `start_byte` is where the volume begins in the image. `clusters` counts whole clusters, so a
  // shorter tail of sectors is left out.
  std::uint64_t start_byte = 0, clusters = 0;
  std::uint64_t per_container = 0;  // clusters
  std::uint32_t shift = 0;          // virtual cluster >> shift: its container
  std::uint64_t containers = 0;     // whole containers in the volume
  // 4 with 4 KiB clusters and 1 with 64 KiB clusters.
  std::uint32_t page_clusters = 0;

  // A metadata page is 16 KiB of four 4 KiB clusters, or one whole 64 KiB
  // cluster, which its checksum covers too (the description of the
  // format; refsprogs reads a 64 KiB cluster's page whole).
  [[nodiscard]] std::uint32_t PageBytes() const { return page_clusters * cluster; }
  // Takes a physical cluster. A virtual one must go through ContainerMap::Physical first, or the
  // write lands in the wrong container.
  [[nodiscard]] std::uint64_t Byte(std::uint64_t physical) const {
    return start_byte + physical * cluster;
  }
};

// Virtual container 2 + k lies at physical container `order[k]`: the last
// physical container first, the first last, so that no address reads right
// without translation.
struct ContainerMap {
  // Indexed by the virtual container number less kFirstMappedContainer. With four containers it
  // holds 3, 2, 1, 0.
  std::vector<std::uint64_t> order;

  // Turns a virtual cluster into the physical one that holds it. The result is good for that
  // cluster alone: the next virtual cluster may lie in another container, so callers translate a
  // run only when it stays inside one.
  [[nodiscard]] std::uint64_t Physical(const Geometry& g, std::uint64_t virt) const {
    const std::uint64_t c = virt >> g.shift;
    if (c < kFirstMappedContainer) return virt;  // the identity-mapped start
    const std::uint64_t k = c - kFirstMappedContainer;
    if (k >= order.size()) throw std::logic_error("virtual cluster past the mapped containers");
    // The mask keeps the offset within the container and needs per_container to be a power of two,
    // as 64 MiB / 4 KiB = 16384 is. With four such containers, offset 5 in the first mapped one
    // becomes 3 * 16384 + 5 = 49157.
    return order[k] * g.per_container + (virt & (g.per_container - 1));
  }
  // The inverse of Physical for mapped containers. `offset` must be below per_container, since
  // Physical masks off anything above it.
  [[nodiscard]] std::uint64_t Virtual(const Geometry& g, std::uint64_t k,
                                      std::uint64_t offset) const {
    return ((kFirstMappedContainer + k) << g.shift) + offset;
  }
};

// Hands out virtual clusters container by container; never a physical
// cluster below `reserved_end` (the identity-mapped metadata) nor the
// volume's last one (the backup boot sector).
class ClusterAllocator {
 public:
  // Geometry and map are kept by reference, so both must outlive the allocator. In V3Writer they
  // are members declared before it.
  ClusterAllocator(const Geometry& g, const ContainerMap& map, std::uint64_t reserved_end)
      : g_(g), map_(map), reserved_end_(reserved_end) {}

  // `count` clusters contiguous in virtual and physical space.
  std::uint64_t Take(std::uint64_t count) {
    for (;;) {
      // Also reached when `count` is larger than any container has room for: the loop then walks
      // past every container without placing it.
      if (k_ >= map_.order.size()) throw DescriptionError("the 3.x volume is full");
      const std::uint64_t base = map_.order[k_] * g_.per_container;
      // Matters in the containers that overlap the identity-mapped start. In physical container 0
      // the base is 0, so the offset jumps straight to reserved_end_.
      if (base + offset_ < reserved_end_) offset_ = reserved_end_ - base;
      // Room ends at the container's end or just before the volume's last cluster, whichever is
      // nearer. With 65536 clusters and a base of 49152 it is min(16384, 65535 - 49152) = 16383.
      // The comparison first keeps the unsigned subtraction from wrapping.
      const std::uint64_t room_end =
          std::min(g_.per_container, g_.clusters - 1 > base ? g_.clusters - 1 - base : 0);
      if (offset_ + count <= room_end) {
        const std::uint64_t v = map_.Virtual(g_, k_, offset_);
        offset_ += count;
        return v;
      }
      // The rest of this container is given up and not tried again for a smaller request, so
      // addresses handed out only grow.
      ++k_;
      offset_ = 0;
    }
  }

 private:
  const Geometry& g_;
  const ContainerMap& map_;
  std::uint64_t reserved_end_;
  // Index into the map's order, not a physical container number, and the next free cluster within
  // that container.
  std::uint64_t k_ = 0, offset_ = 0;
};

// ---- What the volume holds ---------------------------------------------------------

struct V3File {
  // `path` is absolute from the volume's root and seeds the defaults; `name16` is what goes into
  // the row key and what files are sorted by.
  std::string path, name;
  std::u16string name16;
  std::uint64_t size = 0;
  FileTimes times;
  std::uint8_t attributes = 0x20;
  // Seed of the generated content, used when `content` is not set.
  std::uint64_t seed = 0;
  std::optional<std::string> content;
  std::uint32_t fragments = 1;
  struct Extent {
    std::uint64_t virt, file_cluster, count;
  };
  // Virtual runs as written to the volume's own extent list. They stay empty for a resident file
  // and for one of size zero.
  std::vector<Extent> extents;
  // The same data as physical runs for the manifest. Neighbours are merged, so there may be fewer
  // of these than extents.
  std::vector<Run> physical;
  std::string sha256;
};

struct V3Dir {
  std::string path, name;
  std::u16string name16;
  std::uint64_t object_id = 0;
  // Index into V3Writer::dirs_, with -1 for the root.
  int parent = -1;
  FileTimes times;
  std::uint8_t attributes = 0x10;
  std::vector<V3File> files;
  // Indices into V3Writer::dirs_ rather than pointers, as that vector reallocates while the tree
  // is being collected.
  std::vector<int> dirs;
  std::uint64_t page = 0;  // virtual cluster of its table page
  // CRC-64 of the table's root page, set by WriteDirectoryPages and copied into the object table's
  // reference.
  std::uint64_t checksum = 0;
};

// Always throws. Callers rely on that and carry on as if the refused case could not occur below
// the call.
void Refuse(const std::string& what, const std::string& path) {
  throw DescriptionError(what + " is not written on 3.x volumes (" + (path.empty() ? "/" : path) +
                         ")");
}

// Holds the state of one volume while it is written. An object serves for a single Write, since
// the steps append to the directory list, the map and the extents.
class V3Writer {
 public:
  V3Writer(const VolumeDescription& volume, const DiskPlace& place, ImageFile& image)
      : volume_(volume), place_(place), image_(image) {}

  // The order of the steps is fixed. SetGeometry creates the allocator the later steps draw on;
  // WriteData must know which files are resident before directory records are made; the boot
  // sectors come last, so a description refused on the way gets none.
  ManifestVolume Write() {
    SetGeometry();
    Collect(volume_.root, -1, "");
    WriteData();
    WriteDirectoryPages();
    WriteSystemPages();
    WriteCheckpointsAndSuperblock();
    WriteBootSectors();
    image_.Flush();
    return Manifest();
  }

 private:
  // Hands out a page from the range SetGeometry set aside for container table leaves. Running out
  // means that estimate no longer matches how WriteTable packs rows, not that the volume is full,
  // hence the logic_error.
  std::uint64_t TakeIdentity() {
    if (identity_next_ + g_.page_clusters > identity_end_)
      throw std::logic_error("more container table leaves than reserved");
    const std::uint64_t page = identity_next_;
    identity_next_ += g_.page_clusters;
    return page;
  }

  // Decides the key and value layout of data attributes, and also whether small files may be
  // stored inside their record at all.
  [[nodiscard]] bool NewAttributes() const { return volume_.minor_version >= kNewAttributesFrom; }
  // Every place that sizes or steps over a reference must use this, as the length depends on the
  // minor version.
  [[nodiscard]] std::uint32_t ReferenceSize() const {
    return volume_.minor_version >= kShortReferencesFrom ? kReferenceSize : kOldReferenceSize;
  }

  void SetGeometry() {
    Geometry& g = g_;
    g.bytes_per_sector = VolumeBytesPerSector(volume_, place_);
    // A cluster size of zero in the description means the small default.
    g.cluster = volume_.cluster_bytes != 0 ? volume_.cluster_bytes : kSmallCluster;
    if (g.cluster != kSmallCluster && g.cluster != kLargeCluster)
      throw DescriptionError("3.x clusters are 4096 or 65536 bytes, not " +
                             std::to_string(g.cluster));
    if (g.bytes_per_sector < layout::kMinSectorBytes || g.cluster % g.bytes_per_sector != 0)
      throw DescriptionError("bytes per sector must divide the cluster");
    g.start_byte = VolumeStartByte(volume_, place_);
    // Rounds down. 1,000,003 sectors of 512 bytes give 125,000 clusters of 4 KiB, and the three
    // sectors left over belong to no cluster.
    g.clusters = volume_.sector_count * g.bytes_per_sector / g.cluster;
    g.per_container = kContainerBytes / g.cluster;
    g.shift = ContainerShift(g.per_container);
    // Also rounds down: 125,000 clusters make 7 containers of 16384. The clusters from 114,688 on
    // are in no mapped container and so are never handed out.
    g.containers = g.clusters / g.per_container;
    // The division gives 0 for 64 KiB clusters, which the maximum turns into one cluster per page.
    g.page_clusters = std::max<std::uint32_t>(1, kPageBytes / g.cluster);
    // The identity-mapped start needs room, and the map at least one
    // container besides the first.
    if (g.containers < 2)
      throw DescriptionError("a 3.x volume needs at least two whole containers of 64 MiB");
    // Fills the map back to front: virtual container 2 gets the last whole physical container, and
    // physical container 0 with the fixed metadata comes last.
    for (std::uint64_t k = 0; k < g.containers; ++k) map_.order.push_back(g.containers - 1 - k);
    // Identity-mapped metadata: superblock, two checkpoints, the container
    // table and its copy, after the boot area.
    std::uint64_t at = kSuperblockCluster;
    // Each fixed structure gets a whole page of clusters, though the superblock and the
    // checkpoints name just their first one.
    superblock_ = at;
    at += g.page_clusters;
    for (std::uint64_t& c : checkpoints_) {
      c = at;
      at += g.page_clusters;
    }
    // Both container tables, each a root and the leaves its rows need (a
    // real leaf holds 88), all where they are read.
    const std::uint64_t leaves = g.containers / kContainerRowsPerLeaf + 1;
    container_pages_[0] = at;
    container_pages_[1] = at + g.page_clusters;
    at += 2 * g.page_clusters;
    // Leaves for both container tables come from this one range. If the table fits on its root
    // page the range stays unused, but the allocator still keeps out of it.
    identity_next_ = at;
    at += 2 * leaves * g.page_clusters;
    identity_end_ = at;
    // Created once the end of the fixed metadata is known, as that is the first physical cluster
    // data may use.
    allocator_.emplace(g_, map_, at);
  }

  // Flattens the tree into dirs_, parent before children, filling in defaults and turning down
  // what the 3.x writer cannot express. `path` is empty for the root, so that children become
  // "/name" and not "//name".
  void Collect(const DirectoryDescription& d, int parent, const std::string& path) {
    if (d.state != ItemState::kLive || !d.stale_copies.empty() || d.metadata_in_parent_slack)
      Refuse("a deleted directory or a stale copy", path);
    // The position this directory will get once pushed. It is taken before the push and handed to
    // the children as their parent.
    const int index = static_cast<int>(dirs_.size());
    V3Dir dir;
    dir.path = path.empty() ? "/" : path;
    dir.name = parent < 0 ? "" : d.name;
    const auto name16 = Utf8ToUtf16(dir.name);
    if (!name16) throw DescriptionError("a name that is not UTF-8: " + dir.path);
    dir.name16 = *name16;
    // A given id wins, then the fixed root id. Otherwise the id follows from the position: the
    // first directory after the root sees dirs_.size() = 1 and gets kFirstDirectoryId + 0.
    // Directories with a given id still use up a position.
    dir.object_id = d.object_id  ? *d.object_id
                    : parent < 0 ? kRootDirectoryId
                                 : kFirstDirectoryId + static_cast<std::uint64_t>(dirs_.size() - 1);
    dir.parent = parent;
    dir.times = d.times ? *d.times : DefaultTimes(dir.path);
    dir.attributes = d.attributes.value_or(0x10);
    for (const FileDescription& f : d.files) {
      const std::string fpath = path + "/" + f.name;
      if (f.state != ItemState::kLive || !f.history.empty() || !f.runs.empty() ||
          !f.reuses_blocks_of.empty() || f.extent_form != ExtentForm::kAuto)
        Refuse("a deleted file, a history, given runs or an extent form", fpath);
      V3File file;
      file.path = fpath;
      file.name = f.name;
      const auto n16 = Utf8ToUtf16(f.name);
      if (!n16 || f.name.empty()) throw DescriptionError("a bad file name: " + fpath);
      file.name16 = *n16;
      file.content = f.content;
      // Literal content sets the size, overriding the size field of the description.
      file.size = f.content ? f.content->size() : f.size;
      file.times = f.times ? *f.times : DefaultTimes(fpath);
      file.attributes = f.attributes.value_or(0x20);
      // A seed of zero counts as not given and is derived from the place's seed and the path.
      file.seed = f.seed != 0 ? f.seed : Mix64(place_.seed ^ PathSeed(fpath));
      // Zero fragments means one; WriteData divides by a number drawn from this.
      file.fragments = std::max<std::uint32_t>(1, f.fragments);
      dir.files.push_back(std::move(file));
    }
    // Rows are written in this order, and a branch row takes the key of its leaf's last row, so
    // the list must be sorted before any table is built.
    std::sort(dir.files.begin(), dir.files.end(), [](const V3File& a, const V3File& b) {
      return CompareFolded(a.name16, b.name16) < 0;
    });
    dirs_.push_back(std::move(dir));
    // The parent is looked up by index after the push, since the push may have moved the whole
    // vector.
    if (parent >= 0) dirs_[static_cast<std::size_t>(parent)].dirs.push_back(index);
    for (const DirectoryDescription& sub : d.directories)
      Collect(sub, index, path + "/" + sub.name);
  }

  // Each time is the one before plus an offset that is never negative, so creation <= modification
  // <= change <= access holds for every path. Creation falls within 30 days of the base,
  // modification within 20 days after that.
  FileTimes DefaultTimes(const std::string& path) const {
    // The extra constant gives the hash a different input from the content seed of the same path.
    const std::uint64_t h = Mix64(place_.seed ^ PathSeed(path) ^ 0x7433);
    const std::uint64_t created = kBaseFileTime + (h % (30ull * 86400)) * kFileTimeSecond;
    const std::uint64_t modified = created + (Mix64(h) % (20ull * 86400)) * kFileTimeSecond;
    const std::uint64_t changed = modified + (Mix64(h + 1) % 3600) * kFileTimeSecond;
    const std::uint64_t accessed = changed + (Mix64(h + 2) % 86400) * kFileTimeSecond;
    return {created, modified, changed, accessed};
  }

  // ---- Data ------------------------------------------------------------------------

  void WriteData() {
    // Places and writes the contents of each file. The whole file is held in memory, since the
    // digest and a resident value both need all of it.
    for (V3Dir& dir : dirs_)
      for (V3File& file : dir.files) {
        Bytes bytes(file.size);
        if (file.content) {
          std::copy(file.content->begin(), file.content->end(), bytes.begin());
        } else {
          ContentStream(file.seed).Fill(0, bytes);
        }
        // Taken before the bytes may be moved into resident_, and over the file's own length,
        // without any padding to a cluster.
        file.sha256 = Sha256Hex(bytes);
        // A small file takes no clusters here; its bytes wait in resident_ until its directory row
        // is built. Older minor versions give even a tiny file an extent.
        if (file.size <= kV3ResidentLimit && NewAttributes()) {
          resident_[&file] = std::move(bytes);
          continue;
        }
        const std::uint64_t clusters = AlignUp(file.size, g_.cluster) / g_.cluster;
        // There cannot be more fragments than clusters. For an empty file both are 0, the loop
        // does not run and the division by `pieces` is never reached.
        const std::uint64_t pieces = std::min<std::uint64_t>(file.fragments, clusters);
        std::uint64_t done = 0;
        for (std::uint64_t p = 0; p < pieces; ++p) {
          // The first clusters % pieces fragments take one cluster more: 10 clusters in 3 pieces
          // become 4, 3 and 3.
          const std::uint64_t count = clusters / pieces + (p < clusters % pieces ? 1 : 0);
          // A cluster left free between fragments keeps them apart.
          if (p > 0) allocator_->Take(1);
          // A run never crosses a container: the map is per container.
          std::uint64_t left = count;
          while (left > 0) {
            // The quarter keeps each request small enough to fit a container that is partly used.
            // With 16384 clusters per container, a piece of 10,000 is asked for as 4096, 4096 and
            // 1808.
            const std::uint64_t take = std::min(left, g_.per_container / 4);
            const std::uint64_t virt = allocator_->Take(take);
            file.extents.push_back({virt, done, take});
            const std::uint64_t phys = map_.Physical(g_, virt);
            // Adjacent requests join into one physical run. At a change of container they do not,
            // as the map goes downwards and the next container lies before this one.
            if (!file.physical.empty() &&
                file.physical.back().first_block + file.physical.back().block_count == phys)
              file.physical.back().block_count += take;
            else
              file.physical.push_back({phys, take});
            const std::uint64_t from = done * g_.cluster;
            // The last extent is usually not full: of a 5000-byte file with two 4 KiB clusters,
            // 5000 bytes are written and not 8192.
            const std::uint64_t bytes_here = std::min(take * g_.cluster, file.size - from);
            image_.Write(g_.Byte(phys), std::span(bytes).subspan(from, bytes_here));
            done += take;
            left -= take;
          }
        }
      }
  }

  // ---- Pages -------------------------------------------------------------------------

  // A page's header; its clusters are the virtual ones it is read by. The
  // superblock and the checkpoints are one cluster long and name only it
  // (pages, 3.1 pages).
  void StartPage(Bytes& page, const char* signature, std::uint64_t virt, std::uint64_t table_id,
                 std::uint32_t clusters) const {
    // Clearing first lets a caller reuse one buffer for several pages, and leaves unused cluster
    // slots at zero.
    std::fill(page.begin(), page.end(), 0);
    PutBytes(page, kPageSignatureAt, {reinterpret_cast<const std::uint8_t*>(signature), 4});
    Put<std::uint32_t>(page, kPageTwoAt, kPageTwo);
    Put<std::uint32_t>(page, kPageVolumeTagAt, volume_tag_);
    // Table pages carry clock 9, no newer than either checkpoint. Checkpoints and the superblock
    // overwrite this field afterwards.
    Put<std::uint64_t>(page, kPageClockAt, kNewestClock - 1);
    for (std::uint32_t i = 0; i < clusters; ++i)
      Put<std::uint64_t>(page, kPageClustersAt + 8 * i, virt + i);
    Put<std::uint64_t>(page, kPageTableIdAt, table_id);
  }

  struct Row {
    Bytes key, value;
    std::uint16_t flags = 0;
  };

  // One node: header, rows from its start, key index at the end of `region`
  // (a page) or right after the rows (embedded); returns the bytes used.
  static std::uint32_t EncodeNode(std::span<std::uint8_t> region, std::uint32_t kind,
                                  const std::vector<Row>& rows, bool embedded) {
    std::uint32_t at = kNodeHeaderSize;
    std::vector<std::uint32_t> offsets;
    for (const Row& r : rows) {
      // Offset of the value within the row, after the header and the key padded to 8 bytes. Both
      // this and the row length are multiples of 8, so every row starts aligned if the first one
      // does.
      const std::uint32_t value_at =
          static_cast<std::uint32_t>(AlignUp(kEntryHeaderSize + r.key.size(), 8));
      const std::uint32_t length =
          static_cast<std::uint32_t>(AlignUp(value_at + r.value.size(), 8));
      // Checked before anything of the row is written, so a row that is too long cannot run past
      // the region.
      if (at + length > region.size()) throw DescriptionError("more rows than one 3.x page holds");
      Put<std::uint32_t>(region, at, length);
      Put<std::uint16_t>(region, at + 4, static_cast<std::uint16_t>(kEntryHeaderSize));
      Put<std::uint16_t>(region, at + 6, static_cast<std::uint16_t>(r.key.size()));
      Put<std::uint16_t>(region, at + 8, r.flags);
      Put<std::uint16_t>(region, at + 10, static_cast<std::uint16_t>(value_at));
      Put<std::uint32_t>(region, at + 12, static_cast<std::uint32_t>(r.value.size()));
      PutBytes(region, at + kEntryHeaderSize, r.key);
      PutBytes(region, at + value_at, r.value);
      offsets.push_back(at);
      at += length;
    }
    // An odd number of rows leaves 4 spare bytes: three rows take 12 bytes of index and 16 of
    // space.
    const std::uint32_t index_bytes = static_cast<std::uint32_t>(AlignUp(4 * offsets.size(), 8));
    if (at + index_bytes > region.size())
      throw DescriptionError("more rows than one 3.x page holds");
    const std::uint32_t start =
        // A page's index ends flush with the page (pages: 0xB8 + 16,196 +
        // 4 x 1, 0x278 + 15,704 + 4 x 12, 0x58 + 15,944 + 4 x 88 all 16,384).
        embedded ? at : static_cast<std::uint32_t>(region.size() - 4 * offsets.size());
    // Offsets count from the start of the node, not of the page, and follow the order of the rows
    // given.
    for (std::size_t i = 0; i < offsets.size(); ++i)
      Put<std::uint32_t>(region, start + 4 * i, offsets[i] | kElementHigh);
    const std::uint32_t count = static_cast<std::uint32_t>(offsets.size());
    Put<std::uint32_t>(region, 0, kNodeHeaderSize);
    Put<std::uint32_t>(region, kNodeUsedEndAt, at);
    // Free space between the last row and the index; it is zero for an embedded node, whose index
    // follows its rows directly.
    Put<std::uint32_t>(region, kNodeFreeAt, start - at);
    Put<std::uint32_t>(region, kNodeKindAt, kind);
    Put<std::uint32_t>(region, kNodeIndexStartAt, start);
    Put<std::uint32_t>(region, kNodeIndexCountAt, count);
    Put<std::uint32_t>(region, kNodeIndexEndAt, start + 4 * count);
    // Meaningful for an embedded node, where the caller trims its buffer to this length. With no
    // rows it is just the header's size.
    return start + index_bytes;
  }

  // A table page of one root leaf; its CRC-64 is returned.
  std::uint64_t WriteTablePage(std::uint64_t virt, std::uint64_t table_id,
                               const std::vector<Row>& rows, std::uint32_t kind = kNodeFlagsRoot) {
    Bytes page(g_.PageBytes());
    StartPage(page, "MSB+", virt, table_id, g_.page_clusters);
    Put<std::uint32_t>(page, kPageHeaderSize, kShortTableHeader);
    EncodeNode(std::span(page).subspan(kPageHeaderSize + kShortTableHeader), kind, rows, false);
    WritePage(virt, page);
    // Covers the whole page buffer, including the unused space, so the page must not change after
    // this. The caller stores the value in whatever refers to the page.
    return Crc64Nvme(page);
  }

  // Also used for the superblock and the checkpoints, whose low addresses translate to themselves.
  void WritePage(std::uint64_t virt, const Bytes& page) {
    // Each cluster of a page is translated on its own.
    for (std::uint32_t i = 0; i < g_.page_clusters; ++i) {
      const std::uint32_t part = g_.cluster;
      image_.Write(g_.Byte(map_.Physical(g_, virt + i)),
                   std::span(page).subspan(std::size_t{i} * part, part));
    }
  }

  // Builds the fixed part that files and a directory's own row share. Fields not set here stay
  // zero, and the attribute node must be appended before the record is used as a row value.
  static Bytes Record(const FileTimes& t, std::uint32_t attributes, std::uint64_t size,
                      std::uint64_t allocated) {
    Bytes v(kRecordHeaderSize);
    Put<std::uint32_t>(v, 0, kRecordHeaderSize);
    Put<std::uint16_t>(v, 4, 0x28);  // as the pages' directory record
    Put<std::uint16_t>(v, 6, 1);
    Put<std::uint64_t>(v, kRecordTimesAt, t.creation);
    Put<std::uint64_t>(v, kRecordTimesAt + 8, t.modification);
    Put<std::uint64_t>(v, kRecordTimesAt + 16, t.change);
    Put<std::uint64_t>(v, kRecordTimesAt + 24, t.access);
    Put<std::uint32_t>(v, kRecordAttributesAt, attributes);
    Put<std::uint64_t>(v, kRecordSizeAt, size);
    Put<std::uint64_t>(v, kRecordAllocatedAt, allocated);
    return v;
  }

  // The record followed by its embedded node of attribute rows.
  static void AppendAttributes(Bytes& record, const std::vector<Row>& attributes) {
    // An upper bound: 8 bytes of index per row where 4 are used, which covers the rounding too.
    // Two rows reserve 16 bytes and fill 8.
    std::uint64_t bytes = kNodeHeaderSize;
    for (const Row& r : attributes)
      bytes += AlignUp(AlignUp(kEntryHeaderSize + r.key.size(), 8) + r.value.size(), 8) + 8;
    Bytes node(bytes);
    // The node is encoded into the roomy buffer first and then cut down to the length returned.
    node.resize(EncodeNode(node, kNodeFlagsRoot, attributes, true));
    record.insert(record.end(), node.begin(), node.end());
  }

  Bytes DataAttributeValue(const V3File& file) const {
    if (const auto r = resident_.find(&file); r != resident_.end()) {
      Bytes v(kResidentHeader + r->second.size());
      // The allocated size is the length rounded up to 8, so 13 bytes count as 16, although the
      // value itself ends right after the last byte of content.
      Put<std::uint64_t>(v, kResidentAllocatedAt, AlignUp(file.size, 8));
      Put<std::uint64_t>(v, kResidentSizeAt, file.size);
      Put<std::uint64_t>(v, kResidentSize2At, file.size);
      Put<std::uint64_t>(v, kResidentAllocated2At, AlignUp(file.size, 8));
      PutBytes(v, kResidentHeader, r->second);
      return v;
    }
    std::uint64_t clusters = 0;
    for (const auto& e : file.extents) clusters += e.count;
    const std::size_t n = file.extents.size();
    // Room for the header, the extents and a padded index. Nothing limits `n` here; a list too
    // long for a page is caught in WriteTable, as the row it makes fits no leaf.
    const std::uint32_t list =
        static_cast<std::uint32_t>(kNodeHeaderSize + kExtentSize * n + AlignUp(4 * n, 8));
    Bytes v(kExtentsHeader + list);
    Put<std::uint32_t>(v, 0, kExtentsHeader);
    // In the older layout the size fields and the cluster count sit at other offsets, each moved
    // by its own shift.
    const std::size_t shift = NewAttributes() ? 0 : kOldExtentsSizesShift;
    Put<std::uint64_t>(v, kExtentsClustersAt + (NewAttributes() ? 0 : kOldExtentsClustersShift),
                       clusters);
    Put<std::uint64_t>(v, kExtentsAllocatedAt + shift, clusters * g_.cluster);
    Put<std::uint64_t>(v, kExtentsSizeAt + shift, file.size);
    Put<std::uint64_t>(v, kExtentsSize2At + shift, file.size);
    Put<std::uint64_t>(v, kExtentsAllocated2At + shift, clusters * g_.cluster);
    // The extent list: 24-byte extents behind the node header, then a key
    // index whose elements carry the extent's first cluster in the file
    // in their high half (0xFFFF past that).
    const auto node = std::span(v).subspan(kExtentsHeader);
    const std::uint32_t index = static_cast<std::uint32_t>(kNodeHeaderSize + kExtentSize * n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t at = static_cast<std::uint32_t>(kNodeHeaderSize + kExtentSize * i);
      Put<std::uint64_t>(node, at + kExtentClusterAt, file.extents[i].virt);
      Put<std::uint64_t>(node, at + kExtentFileAt, file.extents[i].file_cluster);
      Put<std::uint32_t>(node, at + kExtentCountAt,
                         static_cast<std::uint32_t>(file.extents[i].count));
      // An extent starting at file cluster 4096 gets 0x1000 in the high half, giving 0x10000000 |
      // at. One starting at 70,000 is capped at 0xFFFF, and its true position has to come from the
      // extent itself.
      const std::uint64_t key = std::min<std::uint64_t>(file.extents[i].file_cluster, 0xFFFF);
      Put<std::uint32_t>(node, index + 4 * i, at | static_cast<std::uint32_t>(key << 16));
    }
    Put<std::uint32_t>(node, 0, kNodeHeaderSize);
    Put<std::uint32_t>(node, kNodeUsedEndAt, index);
    Put<std::uint32_t>(node, kNodeKindAt, kNodeFlagsRoot);
    Put<std::uint32_t>(node, kNodeIndexStartAt, index);
    Put<std::uint32_t>(node, kNodeIndexCountAt, static_cast<std::uint32_t>(n));
    Put<std::uint32_t>(node, kNodeIndexEndAt, index + static_cast<std::uint32_t>(4 * n));
    return v;
  }

  // Builds a key from a tag, the kind of entry and the name in UTF-16. The kind keeps a file and a
  // directory of the same name from sharing a key, provided the two kinds differ.
  static Bytes NameKey(std::uint16_t kind, const std::u16string& name) {
    Bytes k(4);
    Put<std::uint16_t>(k, 0, kNameKey);
    Put<std::uint16_t>(k, 2, kind);
    const Bytes units = Utf16Bytes(name);
    k.insert(k.end(), units.begin(), units.end());
    return k;
  }

  void WriteDirectoryPages() {
    // Every root page is taken before any table is written, so the leaves of a large directory
    // come after all the directory roots.
    for (V3Dir& dir : dirs_) dir.page = allocator_->Take(g_.page_clusters);
    // Children first: a link row repeats nothing of the child's page, but
    // the object table names each page with its checksum.
    for (V3Dir& dir : dirs_) {
      std::vector<Row> rows;
      // The directory's own record goes first, then the files, then the links to subdirectories.
      Bytes own_key(4);
      Put<std::uint32_t>(own_key, 0, kOwnRecordKey);
      Bytes own = Record(dir.times, dir.attributes, 0, 0);
      AppendAttributes(own, {});
      rows.push_back({own_key, own, 1});
      for (const V3File& file : dir.files) {
        // Stays zero for a resident file, which has no extents.
        std::uint64_t allocated = 0;
        for (const auto& e : file.extents) allocated += e.count * g_.cluster;
        Bytes record = Record(file.times, file.attributes, file.size, allocated);
        Bytes key(kDataKeySize);
        if (NewAttributes()) {
          Put<std::uint16_t>(key, kDataKeyFormAt,
                             resident_.count(&file) != 0 ? kDataFormResident : kDataFormExtents);
          Put<std::uint16_t>(key, kDataKeyTypeAt, kDataType);
        } else {
          Put<std::uint16_t>(key, kOldDataKeyTypeAt, kDataType);
        }
        AppendAttributes(record, {{key, DataAttributeValue(file)}});
        rows.push_back({NameKey(kNameFile, file.name16), record});
      }
      // Sorted as a copy, so dirs_ keeps the order of the description.
      std::vector<int> subs = dir.dirs;
      std::sort(subs.begin(), subs.end(), [&](int a, int b) {
        return CompareFolded(dirs_[static_cast<std::size_t>(a)].name16,
                             dirs_[static_cast<std::size_t>(b)].name16) < 0;
      });
      for (const int s : subs) {
        const V3Dir& sub = dirs_[static_cast<std::size_t>(s)];
        // The link copies the child's id, times and attributes, but not its page. A reader gets
        // from the id to the page through the object table.
        Bytes link(kLinkValueSize);
        Put<std::uint64_t>(link, kLinkObjectIdAt, sub.object_id);
        Put<std::uint64_t>(link, kLinkTimesAt, sub.times.creation);
        Put<std::uint64_t>(link, kLinkTimesAt + 8, sub.times.modification);
        Put<std::uint64_t>(link, kLinkTimesAt + 16, sub.times.change);
        Put<std::uint64_t>(link, kLinkTimesAt + 24, sub.times.access);
        Put<std::uint32_t>(link, kLinkAttributesAt, sub.attributes | kLinkDirectoryFlag);
        rows.push_back({NameKey(kNameDirectory, sub.name16), link});
      }
      dir.checksum = WriteTable(dir.page, dir.object_id, rows, "directory " + dir.path);
    }
  }

  // Must agree with the row length in EncodeNode, plus 4 bytes for the index element. If the two
  // drift apart, a leaf judged to fit would be refused while it is encoded.
  static std::uint64_t RowBytes(const Row& r) {
    return AlignUp(AlignUp(kEntryHeaderSize + r.key.size(), 8) + r.value.size(), 8) + 4;
  }
  // Counted from the 16 KiB page size, so a 64 KiB page is given no more rows than a 16 KiB one.
  static constexpr std::uint64_t kNodeSpace = kPageBytes - kPageHeaderSize - kShortTableHeader -
                                              kNodeHeaderSize - 8;  // the index's alignment

  // One page while the rows fit; else leaves under a root branch whose
  // rows hold each leaf's last key and a reference to it (refsprogs reads
  // a branch row's value as a page reference; ReFS keys a child by its
  // last key, as in 1.x).
  // Returns the root page's CRC-64; `what` names the table in a refusal.
  std::uint64_t WriteTable(std::uint64_t root, std::uint64_t table_id, const std::vector<Row>& rows,
                           const std::string& what, bool identity = false) {
    // An empty table adds up to zero and gets a single page with no rows.
    std::uint64_t all = 0;
    for (const Row& r : rows) all += RowBytes(r);
    if (all <= kNodeSpace) return WriteTablePage(root, table_id, rows);
    std::vector<Row> branch;
    for (std::size_t i = 0; i < rows.size();) {
      std::vector<Row> leaf;
      std::uint64_t used = 0;
      // Fills each leaf as far as it goes before starting the next. The rows must already be in
      // key order, or a leaf's last key would not bound the others in it.
      while (i < rows.size() && used + RowBytes(rows[i]) <= kNodeSpace) {
        used += RowBytes(rows[i]);
        leaf.push_back(rows[i++]);
      }
      // A single row larger than a page would otherwise add nothing and keep the outer loop going
      // for ever.
      if (leaf.empty()) throw DescriptionError("a row of " + what + " fills no page");
      // Container table leaves must lie where virtual and physical addresses agree, as a reader
      // needs them before it can translate anything.
      const std::uint64_t page = identity ? TakeIdentity() : allocator_->Take(g_.page_clusters);
      const std::uint64_t crc = WriteTablePage(page, table_id, leaf, 0);
      Bytes reference(ReferenceSize());
      PutReference(reference, 0, page, kChecksumCrc64, crc, g_.page_clusters);
      branch.push_back({leaf.back().key, reference});
    }
    // The branch has to fit the one root page; there is no third level.
    std::uint64_t needed = 0;
    for (const Row& r : branch) needed += RowBytes(r);
    if (needed > kNodeSpace)
      throw DescriptionError(what + " has more entries than two levels of 3.x table pages hold");
    return WriteTablePage(root, table_id, branch, kNodeFlagsRootBranch);
  }

  // Writes into a buffer that is already zeroed, so cluster slots past `clusters` read as unused.
  // `checksum` must be that of the finished page.
  void PutReference(Bytes& out, std::size_t at, std::uint64_t virt, std::uint8_t type,
                    std::uint64_t checksum, std::uint32_t clusters) const {
    for (std::uint32_t i = 0; i < clusters; ++i)
      Put<std::uint64_t>(out, at + kReferenceClustersAt + 8 * i, virt + i);
    Put<std::uint8_t>(out, at + kReferenceTypeAt, type);
    Put<std::uint8_t>(out, at + kReferenceCrcOffsetAt, 8);
    // CRC-32C takes 4 bytes and CRC-64 takes 8; the length written here must match the width
    // stored below.
    Put<std::uint16_t>(out, at + kReferenceCrcLengthAt, type == kChecksumCrc32c ? 4 : 8);
    if (type == kChecksumCrc32c)
      Put<std::uint32_t>(out, at + kReferenceCrcAt, static_cast<std::uint32_t>(checksum));
    else
      Put<std::uint64_t>(out, at + kReferenceCrcAt, checksum);
  }

  // Needs the pages and checksums from WriteDirectoryPages, and leaves the address and checksum of
  // every root for the checkpoints.
  void WriteSystemPages() {
    // The volume's own table: its label (the 1.x key; refsprogs reads it,
    // libfsrefs opens no volume without this table).
    struct Object {
      std::uint64_t id, page, checksum;
    };
    std::vector<Object> by_id;
    {
      Bytes key(8);
      Put<std::uint64_t>(key, 0, layout::kKeyVolumeLabel);
      const auto label = Utf8ToUtf16(volume_.label);
      if (!label) throw DescriptionError("the volume label is not UTF-8");
      const std::uint64_t page = allocator_->Take(g_.page_clusters);
      by_id.push_back({kVolumeTableId, page,
                       WriteTablePage(page, kVolumeTableId, {{key, Utf16Bytes(*label)}})});
    }
    // The object table: a row per table, naming its page.
    for (const V3Dir& d : dirs_) by_id.push_back({d.object_id, d.page, d.checksum});
    // Directory ids can be given in the description, so the order of collection is not the order
    // of ids; the table's rows have to be sorted by id.
    std::sort(by_id.begin(), by_id.end(),
              [](const Object& a, const Object& b) { return a.id < b.id; });
    std::vector<Row> objects;
    for (const Object& o : by_id) {
      const Object* d = &o;
      Bytes key(kObjectKeySize);
      Put<std::uint64_t>(key, 8, d->id);
      Bytes value(kObjectValuePrefix + ReferenceSize());
      // The prefix as on the pages: 2, then the reference's offset within
      // the value less 8, its size, and the value's size.
      Put<std::uint64_t>(value, 0, 2);
      Put<std::uint32_t>(value, 8, kObjectValuePrefix - 8);
      Put<std::uint32_t>(value, 12, ReferenceSize());
      Put<std::uint32_t>(value, 16, kObjectValuePrefix + ReferenceSize());
      PutReference(value, kObjectValuePrefix, d->page, kChecksumCrc64, d->checksum,
                   g_.page_clusters);
      objects.push_back({key, value});
    }
    // The container table: a row per mapped container, in virtual order.
    std::vector<Row> containers;
    // With four containers of 16384 clusters, the first row says that virtual container 2 starts
    // at physical cluster 3 * 16384 = 49152, and the last that container 5 starts at 0.
    for (std::uint64_t k = 0; k < map_.order.size(); ++k) {
      Bytes key(kContainerKeySize);
      Put<std::uint64_t>(key, 0, kFirstMappedContainer + k);
      Put<std::uint32_t>(key, 12, 1);
      Bytes value(kContainerValueSize);
      Put<std::uint64_t>(value, 0, kFirstMappedContainer + k);
      Put<std::uint64_t>(value, kContainerValueSize - 16, map_.order[k] * g_.per_container);
      Put<std::uint64_t>(value, kContainerValueSize - 8, g_.per_container);
      containers.push_back({key, value});
    }
    // The slot in roots_ follows kCheckpointTableIds, and the checkpoints write their references
    // in the same order. The container table and its copy get the same rows, each on pages of its
    // own.
    for (std::uint32_t i = 0; i < kCheckpointRootCount; ++i) {
      const std::uint64_t id = kCheckpointTableIds[i];
      std::uint64_t& page = roots_[i];
      if (id == kContainerTableId || id == kContainerCopyId) {
        page = container_pages_[id == kContainerTableId ? 0 : 1];
        root_checksums_[i] = WriteTable(page, id, containers, "the container table", true);
      } else {
        page = allocator_->Take(g_.page_clusters);
        root_checksums_[i] = WriteTable(
            page, id, id == kObjectTableId ? objects : std::vector<Row>{}, "the object table");
      }
      if (id == kObjectTableId) object_table_ = page;
    }
  }

  // CRC-32C over the structure's first cluster with the whole
  // self-reference zeroed, then the reference written in (both 3.x
  // superblocks and the 3.1 checkpoint of the real structures).
  // With 64 KiB clusters that is the 16 KiB written and the zeros after them
  // (no real structure of that size settles it; the writer takes the
  // cluster as the sources word it).
  void SealSelf(Bytes& page, std::uint32_t self_at, std::uint64_t cluster) const {
    // Works on a copy of one cluster, because the checksum must see the self-reference as zeros
    // while the page ends up holding it. With 4 KiB clusters that is the first quarter of the page
    // buffer.
    Bytes whole(g_.cluster);
    std::copy_n(page.begin(), std::min<std::size_t>(page.size(), whole.size()), whole.begin());
    std::fill_n(whole.begin() + self_at, ReferenceSize(), 0);
    const std::uint32_t crc = Crc32c(whole);
    // The last change allowed to the checksummed cluster: altering any other field afterwards
    // would make the stored CRC wrong.
    PutReference(page, self_at, cluster, kChecksumCrc32c, crc, 1);
  }

  // Writes two checkpoints with the same roots, then the superblock that names them both. One
  // buffer serves all three, since StartPage clears it.
  void WriteCheckpointsAndSuperblock() {
    Bytes page(g_.PageBytes());
    for (std::uint32_t which = 0; which < 2; ++which) {
      const std::uint64_t cluster = checkpoints_[which];
      StartPage(page, "CHKP", cluster, 0, 1);
      // The first checkpoint gets clock 10 and the second 9, here and in the checkpoint's own
      // clock field, so a reader that picks the higher one takes the first.
      Put<std::uint64_t>(page, kPageClockAt, kNewestClock - which);
      Put<std::uint16_t>(page, kCheckpointMajorAt, volume_.major_version);
      Put<std::uint16_t>(page, kCheckpointMinorAt, volume_.minor_version);
      Put<std::uint64_t>(page, kCheckpointClockAt, kNewestClock - which);
      Put<std::uint32_t>(page, kCheckpointRootCountAt, kCheckpointRootCount);
      const bool list_offset = volume_.minor_version >= 14;
      // From minor version 14 the list of root offsets is itself found through an offset, which
      // pushes the list back by 4 bytes.
      const std::uint32_t offsets_at =
          static_cast<std::uint32_t>(kCheckpointRootListAt + (list_offset ? 4 : 0));
      if (list_offset) Put<std::uint32_t>(page, kCheckpointRootListAt, offsets_at);
      // The self-reference, then the roots (3.1 page: self at 0xD0, the
      // first root right after it; refsprogs reads them in that order).
      const std::uint32_t self_at =
          static_cast<std::uint32_t>(AlignUp(offsets_at + 4 * kCheckpointRootCount, 8));
      const std::uint32_t refs_at = self_at + ReferenceSize();
      for (std::uint32_t i = 0; i < kCheckpointRootCount; ++i) {
        const std::uint32_t at = refs_at + i * ReferenceSize();
        Put<std::uint32_t>(page, offsets_at + 4 * i, at);
        PutReference(page, at, roots_[i], kChecksumCrc64, root_checksums_[i], g_.page_clusters);
      }
      Put<std::uint32_t>(page, kCheckpointSelfOffsetAt, self_at);
      Put<std::uint32_t>(page, kCheckpointSelfSizeAt, ReferenceSize());
      // Has to follow the roots and the fields pointing to the self-reference, as all of them are
      // under its checksum.
      SealSelf(page, self_at, cluster);
      WritePage(cluster, page);
    }
    StartPage(page, "SUPB", superblock_, 0, 1);
    // Replaces the clock StartPage set; the superblock carries none.
    Put<std::uint64_t>(page, kPageClockAt, 0);
    for (std::size_t i = 0; i < 16; i += 8)
      Put<std::uint64_t>(page, kSuperGuidAt + i, Mix64(serial_ + i));
    Put<std::uint64_t>(page, kSuperVersionAt, 1);
    Put<std::uint32_t>(page, kSuperCheckpointOffsetAt, kSuperCheckpointsAt);
    Put<std::uint32_t>(page, kSuperCheckpointCountAt, 2);
    Put<std::uint32_t>(page, kSuperSelfOffsetAt, kSuperSelfAt);
    Put<std::uint32_t>(page, kSuperSelfSizeAt, ReferenceSize());
    for (std::uint32_t i = 0; i < 2; ++i)
      Put<std::uint64_t>(page, kSuperCheckpointsAt + 8 * i, checkpoints_[i]);
    SealSelf(page, kSuperSelfAt, superblock_);
    // The superblock is one cluster; the rest of its page stays zero.
    std::fill(page.begin() + g_.cluster, page.end(), 0);
    WritePage(superblock_, page);
  }

  void WriteBootSectors() {
    layout::BootSectorFields f;
    f.name = volume_.boot_name;
    f.signature = volume_.boot_signature;
    f.sectors = volume_.sector_count;
    f.bytes_per_sector = g_.bytes_per_sector;
    f.sectors_per_cluster = g_.cluster / g_.bytes_per_sector;
    f.major = volume_.major_version;
    f.minor = volume_.minor_version;
    f.serial = serial_;
    // Encodes the fields shared with the other layout; the 3.x fields are then put into the same
    // sector.
    auto sector = layout::EncodeBootSector(f);
    Put<std::uint64_t>(sector, kBootContainerBytesAt, kContainerBytes);
    if (volume_.minor_version >= kBootFieldsFrom) {
      Put<std::uint16_t>(sector, kBootChecksumSelectorAt, kBootChecksumSelector);
      Put<std::uint32_t>(sector, kBootFlagsAt, kBootFlags);
    }
    for (std::size_t i = 0; i < 16; i += 8)
      Put<std::uint64_t>(sector, kBootGuidAt + i, Mix64(serial_ ^ (0xB007 + i)));
    // Computed after all the fields above are in place, so a field added later must go before this
    // line.
    Put<std::uint16_t>(sector, layout::kBootChecksumAt, layout::BootSectorChecksum(sector));
    image_.Write(g_.start_byte, sector);
    // The copy goes into the volume's last sector. ClusterAllocator keeps data off the last
    // cluster for its sake.
    if (volume_.backup_boot_sector)
      image_.Write(g_.start_byte + (volume_.sector_count - 1) * g_.bytes_per_sector, sector);
  }

  // ---- The manifest ------------------------------------------------------------------

  ManifestVolume Manifest() const {
    ManifestVolume m;
    m.first_sector = volume_.first_sector;
    m.bytes_per_sector = g_.bytes_per_sector;
    m.sectors_per_cluster = g_.cluster / g_.bytes_per_sector;
    // Runs and blocks of a 3.x volume count physical clusters.
    m.sectors_per_block = m.sectors_per_cluster;
    m.sector_count = volume_.sector_count;
    m.block_count = g_.clusters;
    m.label = volume_.label;
    m.major_version = volume_.major_version;
    m.minor_version = volume_.minor_version;
    m.backup_boot_sector = volume_.backup_boot_sector;
    // Taken as they are, since these clusters are identity-mapped. Table pages below are virtual
    // and go through the map.
    m.superblock_block = superblock_;
    m.checkpoint_blocks = {checkpoints_[0], checkpoints_[1]};
    m.object_table_block = map_.Physical(g_, object_table_);
    m.deviations.push_back("version=" + std::to_string(volume_.major_version) + "." +
                           std::to_string(volume_.minor_version));
    m.deviations.push_back("cluster_bytes=" + std::to_string(g_.cluster));
    for (const V3Dir& d : dirs_) {
      ManifestTable t;
      t.object_id = d.object_id;
      t.root_block = map_.Physical(g_, d.page);
      t.blocks = {t.root_block};
      m.tables.push_back(t);
    }
    // Numbers the files from 1 across the whole volume, in directory order and then name order,
    // rather than starting again in each directory.
    std::uint64_t record_value = 1;
    for (const V3Dir& d : dirs_) {
      ManifestItem dir;
      dir.type = ItemType::kDirectory;
      dir.path = d.path;
      dir.name = d.name;
      dir.object_id = d.object_id;
      // The root is recorded as its own parent.
      dir.parent_object_id =
          d.parent < 0 ? d.object_id : dirs_[static_cast<std::size_t>(d.parent)].object_id;
      dir.times = d.times;
      dir.attributes = d.attributes;
      dir.entry_blocks = {map_.Physical(g_, d.page)};
      m.items.push_back(dir);
      for (const V3File& f : d.files) {
        ManifestItem file;
        file.type = ItemType::kFile;
        file.path = f.path;
        file.name = f.name;
        // A file has no table of its own, so it goes by the id of the directory that holds it.
        file.object_id = d.object_id;
        file.parent_object_id = d.object_id;
        file.record_value = record_value++;
        file.size = f.size;
        file.times = f.times;
        file.attributes = f.attributes;
        file.runs = f.physical;
        file.sha256 = f.sha256;
        file.entry_blocks = {map_.Physical(g_, d.page)};
        m.items.push_back(file);
      }
    }
    return m;
  }

  const VolumeDescription& volume_;
  const DiskPlace& place_;
  ImageFile& image_;
  Geometry g_;
  ContainerMap map_;
  std::optional<ClusterAllocator> allocator_;
  std::vector<V3Dir> dirs_;
  // Keyed by the address of each file, so from WriteData on dirs_ and its file lists must not be
  // grown, moved or sorted; DataAttributeValue would no longer find the bytes.
  std::map<const V3File*, Bytes> resident_;
  // Derived from the seed and the volume's index on the disk, so a rerun with the same input gives
  // the same serial. It reads place_, which is declared and therefore set before it.
  std::uint64_t serial_ = Mix64(place_.seed ^ Mix64(place_.volume_index + 0x3314));
  // Depends on serial_, so it must stay declared after it: members are initialized in order of
  // declaration.
  std::uint32_t volume_tag_ = static_cast<std::uint32_t>(Mix64(serial_));
  std::uint64_t superblock_ = 0;
  std::uint64_t checkpoints_[2] = {0, 0};
  std::uint64_t container_pages_[2] = {0, 0};
  // The part of the fixed metadata range still free for container table leaves, as physical
  // clusters.
  std::uint64_t identity_next_ = 0, identity_end_ = 0;
  // Virtual pages and their CRC-64 values, in step with kCheckpointTableIds.
  std::uint64_t roots_[kCheckpointRootCount] = {};
  std::uint64_t root_checksums_[kCheckpointRootCount] = {};
  std::uint64_t object_table_ = 0;
};

}  // namespace

ManifestVolume WriteV3Volume(const VolumeDescription& volume, const DiskPlace& place,
                             ImageFile& image) {
  // Refused before the writer exists, so such a description leaves the image untouched. Other
  // things that 3.x cannot hold are found later, while the directories are collected.
  if (volume.noise_blocks != 0 || volume.superblock_damage != SuperblockDamage::kNone ||
      volume.checkpoint_damage[0] != CheckpointDamage::kNone ||
      volume.checkpoint_damage[1] != CheckpointDamage::kNone ||
      volume.metadata_layout != MetadataLayout::kWalkOrder)
    throw DescriptionError("noise, damage and scattered metadata are not written on 3.x volumes");
  return V3Writer(volume, place, image).Write();
}

}  // namespace refsdig::mkimage
