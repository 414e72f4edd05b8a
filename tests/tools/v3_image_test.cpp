// The 3.x writer checked without its own code: a small walk with offsets of
// its own, from the superblock through the checkpoint, the container table
// and the object table to every directory page, record and extent, holds
// what it finds and its checksums against the manifest.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/image_walk.h"
#include "tests/tools/temp_folder.h"
#include "tools/image_writer.h"
#include "tools/page_checksums.h"
#include "tools/sha256.h"

namespace refsdig::mkimage {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <class T>
T At(const Bytes& b, std::size_t off) {
  T v{};
  if (off + sizeof v <= b.size()) std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

struct Found {
  std::map<std::string, std::uint64_t> sizes;  // path -> size (directories: none)
  std::set<std::string> directories;
  std::map<std::string, std::string> digests;  // path -> SHA-256 of the data read
  std::vector<std::string> problems;
  std::set<std::uint64_t> physical_order;  // physical container of each mapped one, in order
  bool containers_out_of_order = false;
};

class V3Walk {
 public:
  V3Walk(const test::ImageReader& image, std::uint32_t cluster, std::uint8_t minor)
      : image_(image), cluster_(cluster), minor_(minor) {}

  Found Walk() {
    const Bytes super = Cluster(30);
    if (std::memcmp(super.data(), "SUPB", 4) != 0) return Fail("no superblock");
    Sealed(super, At<std::uint32_t>(super, 0x78), At<std::uint32_t>(super, 0x7C), "superblock");
    const Bytes checkpoint = Cluster(At<std::uint64_t>(super, 0xC0));
    if (std::memcmp(checkpoint.data(), "CHKP", 4) != 0) return Fail("no checkpoint");
    Sealed(checkpoint, At<std::uint32_t>(checkpoint, 0x58), At<std::uint32_t>(checkpoint, 0x5C),
           "checkpoint");
    // References are 0x68 bytes before 3.10, 0x30 from then on.
    const std::uint32_t reference = minor_ >= 10 ? 0x30 : 0x68;
    if (At<std::uint32_t>(checkpoint, 0x5C) != reference)
      found_.problems.push_back("reference size");
    const std::uint32_t count = At<std::uint32_t>(checkpoint, 0x90);
    // From 3.14 on the list's offset follows the count; before, the list.
    const std::uint32_t list = minor_ >= 14 ? At<std::uint32_t>(checkpoint, 0x94) : 0x94;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> roots;  // id -> page, crc
    for (std::uint32_t i = 0; i < count && i < 32; ++i) {
      const std::uint32_t ref = At<std::uint32_t>(checkpoint, list + 4 * i);
      const std::uint64_t page = At<std::uint64_t>(checkpoint, ref);
      roots[i] = {page, At<std::uint64_t>(checkpoint, ref + 0x28)};
    }
    // The container table first (index 7): it lies where it is read.
    if (roots.count(7) == 0) return Fail("no container table root");
    for (const auto& row : Rows(Page(roots[7].first, roots[7].second, "container table", true))) {
      const std::uint64_t first = At<std::uint64_t>(row.value, row.value.size() - 16);
      base_.push_back(first);
      found_.physical_order.insert(first);
      // Virtual order is row order: a row whose container lies before the
      // previous row's is out of physical order.
      if (base_.size() > 1 && first < base_[base_.size() - 2])
        found_.containers_out_of_order = true;
    }
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> tables;  // object -> page, crc
    for (const auto& row : Rows(Page(roots[0].first, roots[0].second, "object table", false)))
      tables[At<std::uint64_t>(row.key, 8)] = {At<std::uint64_t>(row.value, 0x20),
                                               At<std::uint64_t>(row.value, 0x20 + 0x28)};
    Directory(tables, 0x600, "", 0);
    return found_;
  }

 private:
  struct Row {
    Bytes key, value;
  };

  Found Fail(const std::string& why) {
    found_.problems.push_back(why);
    return found_;
  }

  Bytes Cluster(std::uint64_t physical) const { return image_.Read(physical * cluster_, cluster_); }
  std::uint64_t PerContainer() const { return (64ull << 20) / cluster_; }
  std::uint64_t Physical(std::uint64_t virt) const {
    std::uint32_t shift = 1;
    while ((1ull << (shift - 1)) < PerContainer()) ++shift;
    const std::uint64_t c = virt >> shift;
    if (c < 2) return virt;
    if (c - 2 >= base_.size()) return ~0ull;
    return base_[c - 2] + (virt & (PerContainer() - 1));
  }

  // CRC-32C over the first cluster with the self-reference zeroed.
  void Sealed(const Bytes& b, std::uint32_t self, std::uint32_t size, const std::string& what) {
    if (self + size > b.size()) return (void)found_.problems.push_back(what + " self-reference");
    Bytes zeroed = b;
    std::memset(zeroed.data() + self, 0, size);
    if (Crc32c(zeroed) != At<std::uint32_t>(b, self + 0x28))
      found_.problems.push_back(what + " CRC-32C");
    if (At<std::uint8_t>(b, self + 0x22) != 1) found_.problems.push_back(what + " checksum type");
  }

  // A page read cluster by cluster through the map (16 KiB of 4 KiB
  // clusters, or one whole 64 KiB cluster), its CRC-64 over all of it and
  // its own cluster numbers checked.
  Bytes Page(std::uint64_t virt, std::uint64_t crc, const std::string& what, bool identity) {
    Bytes page;
    const std::uint64_t clusters = cluster_ < 16384 ? 16384 / cluster_ : 1;
    for (std::uint64_t i = 0; i < clusters; ++i) {
      const std::uint64_t p = identity ? virt + i : Physical(virt + i);
      const Bytes c = image_.Read(p * cluster_, cluster_);
      page.insert(page.end(), c.begin(), c.end());
      if (At<std::uint64_t>(page, 0x20 + 8 * i) != virt + i)
        found_.problems.push_back(what + " self");
    }
    if (std::memcmp(page.data(), "MSB+", 4) != 0) found_.problems.push_back(what + " signature");
    if (Crc64Nvme(page) != crc) found_.problems.push_back(what + " CRC-64");
    return page;
  }

  // The rows of a node at `node`, through its key index, whose end field
  // must be one past its last element.
  std::vector<Row> NodeRows(const Bytes& b, std::size_t node, const std::string& what) {
    std::vector<Row> rows;
    const std::uint32_t start = At<std::uint32_t>(b, node + 16),
                        count = At<std::uint32_t>(b, node + 20);
    if (At<std::uint32_t>(b, node) != 0x28) found_.problems.push_back(what + " node header size");
    if (At<std::uint32_t>(b, node + 32) != start + 4 * count)
      found_.problems.push_back(what + " index end");
    for (std::uint32_t i = 0; i < count && i < 4096; ++i) {
      const std::uint32_t element = At<std::uint32_t>(b, node + start + 4 * i);
      const std::size_t e = node + (element & 0xFFFF);
      Row r;
      const auto key_at = At<std::uint16_t>(b, e + 4), key_len = At<std::uint16_t>(b, e + 6);
      const auto value_at = At<std::uint16_t>(b, e + 10);
      const auto value_len = At<std::uint32_t>(b, e + 12);
      if (e + value_at + value_len > b.size()) {
        found_.problems.push_back(what + " row outside");
        continue;
      }
      r.key.assign(b.begin() + static_cast<long>(e + key_at),
                   b.begin() + static_cast<long>(e + key_at + key_len));
      r.value.assign(b.begin() + static_cast<long>(e + value_at),
                     b.begin() + static_cast<long>(e + value_at + value_len));
      rows.push_back(std::move(r));
    }
    return rows;
  }
  // A table's rows: a branch page's rows name its children by reference.
  std::vector<Row> Rows(const Bytes& page, int depth = 0) {
    const std::size_t node = 0x50 + At<std::uint32_t>(page, 0x50);
    std::vector<Row> rows = NodeRows(page, node, "page");
    if ((At<std::uint8_t>(page, node + 13) & 1) == 0) return rows;
    std::vector<Row> leaves;
    for (const Row& r : rows) {
      if (depth > 2) return leaves;
      const Bytes child = Page(At<std::uint64_t>(r.value, 0), At<std::uint64_t>(r.value, 0x28),
                               "child page", false);
      for (Row& leaf : Rows(child, depth + 1)) leaves.push_back(std::move(leaf));
    }
    ++branches_;
    return leaves;
  }

 public:
  int branches_ = 0;

 private:
  static std::string Name(const Bytes& key) {
    std::string s;
    for (std::size_t i = 4; i + 1 < key.size(); i += 2) s += static_cast<char>(key[i]);
    return s;
  }

  void Directory(const std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>& tables,
                 std::uint64_t id, const std::string& path, int depth) {
    const auto t = tables.find(id);
    if (t == tables.end() || depth > 16)
      return (void)found_.problems.push_back("no table for " + path);
    for (const Row& row : Rows(Page(t->second.first, t->second.second, path + "/", false))) {
      if (row.key.size() < 4 || At<std::uint16_t>(row.key, 0) != 0x30) continue;
      const std::string child = path + "/" + Name(row.key);
      if (At<std::uint16_t>(row.key, 2) == 2) {
        found_.directories.insert(child);
        if ((At<std::uint32_t>(row.value, 64) & 0x10000010u) != 0x10000010u)
          found_.problems.push_back(child + " link flags");
        Directory(tables, At<std::uint64_t>(row.value, 8), child, depth + 1);
        continue;
      }
      File(row.value, child);
    }
  }

  void File(const Bytes& record, const std::string& path) {
    const std::uint64_t size = At<std::uint64_t>(record, 88);
    found_.sizes[path] = size;
    const std::vector<Row> attributes = NodeRows(record, At<std::uint32_t>(record, 0), path);
    // The attribute type moved from +8 to +12 of the key at 3.5.
    if (attributes.size() != 1 ||
        At<std::uint16_t>(attributes[0].key, minor_ >= 5 ? 12 : 8) != 0x80)
      return (void)found_.problems.push_back(path + " data attribute");
    const Bytes& v = attributes[0].value;
    Bytes data;
    if (minor_ >= 5 && At<std::uint16_t>(attributes[0].key, 8) == 1) {
      data.assign(v.begin() + 0x3C, v.end());
    } else {
      const std::size_t list = At<std::uint32_t>(v, 0);
      const std::uint32_t start = At<std::uint32_t>(v, list + 16),
                          n = At<std::uint32_t>(v, list + 20);
      std::uint64_t expected_file_cluster = 0;
      for (std::uint32_t i = 0; i < n && i < 4096; ++i) {
        const std::size_t x = list + (At<std::uint32_t>(v, list + start + 4 * i) & 0xFFFF);
        const std::uint64_t virt = At<std::uint64_t>(v, x),
                            file_cluster = At<std::uint64_t>(v, x + 12);
        const std::uint32_t count = At<std::uint32_t>(v, x + 20);
        if (file_cluster != expected_file_cluster)
          found_.problems.push_back(path + " extent order");
        expected_file_cluster += count;
        const Bytes bytes = image_.Read(Physical(virt) * cluster_, count * std::size_t{cluster_});
        data.insert(data.end(), bytes.begin(), bytes.end());
      }
    }
    if (data.size() < size) return (void)found_.problems.push_back(path + " short data");
    data.resize(size);
    found_.digests[path] = Sha256Hex(data);
  }

  const test::ImageReader& image_;
  std::uint32_t cluster_;
  std::uint8_t minor_;
  std::vector<std::uint64_t> base_;
  Found found_;
};

FileDescription Sized(std::string name, std::uint64_t size, std::uint32_t fragments = 1) {
  FileDescription f;
  f.name = std::move(name);
  f.size = size;
  f.fragments = fragments;
  return f;
}

TEST(V3Writer, EveryPageChecksumAndAddressHoldsAndTheDataReadsBack) {
  struct Case {
    std::uint8_t minor;
    std::uint32_t cluster;
    std::uint64_t volume_mib = 512;
  };
  // One version of each group that differs in layout, both cluster sizes;
  // a volume of 192 containers, more than one container table page maps.
  const Case kCases[] = {{4, 4096},   {7, 4096},  {12, 4096},       {14, 4096},
                         {14, 65536}, {4, 65536}, {14, 4096, 12288}};
  for (const Case& c : kCases) {
    SCOPED_TRACE("3." + std::to_string(c.minor) + ", clusters of " + std::to_string(c.cluster));
    DiskDescription disk;
    VolumeDescription& v = disk.volumes.emplace_back();
    v.sector_count = (c.volume_mib << 20) / 512;
    v.major_version = 3;
    v.minor_version = c.minor;
    v.cluster_bytes = c.cluster;
    v.root.files = {Sized("small.txt", 300), Sized("empty", 0), Sized("split.bin", 900000, 5)};
    DirectoryDescription a;
    a.name = "a";
    a.files = {Sized("one.bin", 70000)};
    DirectoryDescription b;
    b.name = "b";
    b.files = {Sized("two.bin", 5000, 2)};
    a.directories.push_back(b);
    v.root.directories.push_back(a);
    DirectoryDescription many;  // more rows than a page holds: leaves under a branch
    many.name = "many";
    for (int i = 0; i < 120; ++i) many.files.push_back(Sized("n" + std::to_string(i), 10 + i));
    v.root.directories.push_back(many);
    test::TempFolder folder;
    const auto out = WriteImage(disk, folder / "v3.img");
    ASSERT_TRUE(out) << out.error;
    const test::ImageReader image(folder / "v3.img");
    V3Walk walk(image, c.cluster, c.minor);
    const Found found = walk.Walk();
    EXPECT_EQ(walk.branches_, c.volume_mib > 8192 ? 2 : 1)
        << "the large directory's root is a branch, and the large volume's container table's";
    for (const std::string& p : found.problems) ADD_FAILURE() << p;
    EXPECT_TRUE(found.containers_out_of_order) << "physical order differs from virtual order";
    EXPECT_EQ(found.physical_order.size(), (c.volume_mib << 20) / (64ull << 20))
        << "every container mapped once";
    std::size_t files = 0;
    for (const ManifestItem& item : out.manifest->volumes[0].items) {
      if (item.path == "/") continue;
      if (item.type == ItemType::kDirectory) {
        EXPECT_EQ(found.directories.count(item.path), 1u) << item.path;
        continue;
      }
      ++files;
      EXPECT_EQ(found.sizes.count(item.path) ? found.sizes.at(item.path) : ~0ull, item.size)
          << item.path;
      EXPECT_EQ(found.digests.count(item.path) ? found.digests.at(item.path) : "", item.sha256)
          << item.path;
      // The manifest's runs are physical clusters: the bytes are there.
      Bytes at_runs;
      for (const mkimage::Run& r : item.runs) {
        const Bytes part = image.Read(r.first_block * c.cluster, r.block_count * c.cluster);
        at_runs.insert(at_runs.end(), part.begin(), part.end());
      }
      if (!item.runs.empty()) {
        at_runs.resize(item.size);
        EXPECT_EQ(Sha256Hex(at_runs), item.sha256) << item.path << " at its runs";
      }
    }
    EXPECT_EQ(files, 125u);
  }
}

TEST(V3Writer, RefusesWhatOnly1xVolumesHold) {
  const auto refused = [](auto breakIt) {
    DiskDescription disk;
    VolumeDescription& v = disk.volumes.emplace_back();
    v.sector_count = (256ull << 20) / 512;
    v.major_version = 3;
    v.minor_version = 14;
    v.root.files = {Sized("f", 10)};
    breakIt(v);
    test::TempFolder folder;
    return !WriteImage(disk, folder / "x.img");
  };
  EXPECT_FALSE(refused([](VolumeDescription&) {}));
  EXPECT_TRUE(
      refused([](VolumeDescription& v) { v.root.files[0].state = ItemState::kDeletedInSlack; }));
  EXPECT_TRUE(refused([](VolumeDescription& v) { v.cluster_bytes = 8192; }));
  EXPECT_TRUE(refused([](VolumeDescription& v) { v.sector_count = (100ull << 20) / 512; }));
  EXPECT_TRUE(refused([](VolumeDescription& v) {
    // Names of 250 characters: more than a branch page's worth of leaves.
    for (int i = 0; i < 600; ++i)
      v.root.files.push_back(Sized(std::string(240, 'x') + std::to_string(1000 + i), 10));
  }));
}

}  // namespace
}  // namespace refsdig::mkimage

namespace refsdig::mkimage {
namespace {

// The forms a Windows-made table page shows, held against the real 3.14
// container page and the writer's own: the checks fail on either.
std::vector<std::string> PageFormBreaks(const Bytes& page) {
  std::vector<std::string> broken;
  const std::size_t node = 0x50 + At<std::uint32_t>(page, 0x50);
  const std::uint32_t start = At<std::uint32_t>(page, node + 16);
  const std::uint32_t count = At<std::uint32_t>(page, node + 20);
  if (std::memcmp(page.data(), "MSB+", 4) != 0) broken.push_back("signature");
  if (At<std::uint32_t>(page, 4) != 2) broken.push_back("the 2 at +4");
  if (At<std::uint32_t>(page, node) != 0x28) broken.push_back("node header size");
  // Used and free bytes need not meet the index (176 bytes, one row, lie
  // between them on the real container page); the rows end before it.
  if (At<std::uint32_t>(page, node + 4) > start) broken.push_back("rows end before the index");
  if (At<std::uint32_t>(page, node + 24) != 0 || At<std::uint32_t>(page, node + 28) != 0)
    broken.push_back("+24 and +28 empty");
  if (At<std::uint32_t>(page, node + 32) != start + 4 * count) broken.push_back("exclusive end");
  if (node + start + 4 * count != page.size()) broken.push_back("index flush with the page end");
  for (std::uint32_t i = 0; i < count; ++i)
    if (At<std::uint32_t>(page, node + start + 4 * i) >> 16 != 0xFFFF)
      broken.push_back("element high half");
  return broken;
}

TEST(V3Writer, PagesTakeTheFormsOfTheRealOnes) {
  const auto real = std::filesystem::path(REFSDIG_SOURCE_DIR) / ".." / "shared" / "fixtures" /
                    "refs-v3" / "v314_container_table_page.bin";
  std::ifstream in(real, std::ios::binary);
  const Bytes windows(std::istreambuf_iterator<char>(in), {});
  if (windows.size() != 16384)
    GTEST_SKIP() << "the real 3.x structures are not beside this checkout";
  EXPECT_EQ(PageFormBreaks(windows), std::vector<std::string>{}) << "the real page";

  DiskDescription disk;
  VolumeDescription& v = disk.volumes.emplace_back();
  v.sector_count = (512ull << 20) / 512;
  v.major_version = 3;
  v.minor_version = 14;
  v.root.files = {Sized("f", 10)};
  test::TempFolder folder;
  const auto out = WriteImage(disk, folder / "v3.img");
  ASSERT_TRUE(out) << out.error;
  const test::ImageReader image(folder / "v3.img");
  // The container table lies where it is read; the checkpoint names it
  // eighth, and the writer's root directory page too.
  const Bytes checkpoint =
      image.Read(At<std::uint64_t>(image.Read(30 * 4096, 4096), 0xC0) * 4096, 4096);
  const std::uint32_t list = At<std::uint32_t>(checkpoint, 0x94);
  const std::uint64_t containers =
      At<std::uint64_t>(checkpoint, At<std::uint32_t>(checkpoint, list + 28));
  EXPECT_EQ(PageFormBreaks(image.Read(containers * 4096, 16384)), std::vector<std::string>{});
  // The boot sector's version, selector and flags, and container size, as
  // the real 3.14 one has them (the volume's own geometry aside).
  std::ifstream boot_in(real.parent_path() / "v314_volume_start.bin", std::ios::binary);
  Bytes real_boot(512);
  boot_in.read(reinterpret_cast<char*>(real_boot.data()), 512);
  const Bytes boot = image.Read(0, 512);
  for (const std::size_t at : {0x28u, 0x2Au, 0x2Cu, 0x40u})
    EXPECT_EQ(At<std::uint32_t>(boot, at), At<std::uint32_t>(real_boot, at)) << "boot +" << at;
  // The root directory's page: its clusters are contiguous within their
  // container, so physically too.
  const std::uint64_t root = out.manifest->volumes[0].tables.front().root_block;
  EXPECT_EQ(PageFormBreaks(image.Read(root * 4096, 16384)), std::vector<std::string>{});
}

}  // namespace
}  // namespace refsdig::mkimage
