/*
 * Reads one volume of a disk image from its boot sector down and gathers the directories, files
 * and broken rules in a FoundVolume. Walker::Walk takes the boot sector first, because its
 * geometry gives the block count that bounds later block reads, then block 30, then the two
 * checkpoints, whose references lead into the tables. Each table is walked node by node; leaf
 * entries go by table id to a decoder, and object table entries lead on to further tables. A
 * broken rule is mostly noted as text and the walk goes on; an exception ends the table being
 * walked, or the whole walk if it comes from the volume structures.
 */
#include "tests/tools/image_walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>

#include "tools/ondisk_layout.h"  // BlockChecksum only: the writer's own checksum function

namespace refsdig::mkimage::test {

namespace {

// The format as this reader knows it, written down once more on purpose.
constexpr std::uint64_t kBlock = 16384;
constexpr std::uint64_t kSuperblock = 30;
constexpr std::uint64_t kReferenceInfo = 0x0000000808020000;  // flags 0, type 2, offset 8, length 8
constexpr std::uint64_t kObjectTable = 2;
constexpr std::uint64_t kVolumeTable = 0x500;
constexpr std::uint64_t kRootDirectory = 0x600;
constexpr std::uint32_t kFileRecord = 1040;

using Bytes = std::vector<std::uint8_t>;

template <class T>
T Load(const Bytes& b, std::uint64_t at) {
  // The test subtracts instead of adding, since at + sizeof(T) could wrap: with at = 2^64 - 4 and
  // an 8-byte T the sum would be 4 and pass. Offsets come straight from the image, so this throw
  // is what stops a bad one.
  if (at > b.size() || sizeof(T) > b.size() - at)
    throw std::out_of_range("read past the bytes at " + std::to_string(at));
  T v;
  // Copied byte by byte because fields may lie at offsets that do not suit T's alignment, such as
  // the 8-byte parent id at 12 in a directory's name-info.
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

Bytes Slice(const Bytes& b, std::uint64_t at, std::uint64_t length) {
  if (at > b.size() || length > b.size() - at)
    throw std::out_of_range("slice past the bytes at " + std::to_string(at));
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
               b.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// Turns UTF-16 code units into UTF-8. `units` counts 16-bit units, not characters or bytes.
std::string Utf8(const Bytes& b, std::uint64_t at, std::uint64_t units) {
  std::string out;
  for (std::uint64_t i = 0; i < units; ++i) {
    char32_t c = Load<std::uint16_t>(b, at + 2 * i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
      const char32_t low = Load<std::uint16_t>(b, at + 2 * i + 2);
      // A high surrogate takes the next unit with it, so D83C DFB5 gives 0x10000 + (0x3C << 10) +
      // 0x3B5 = 0x1F3B5, written below as F0 9F 8E B5. A high surrogate in the last unit has no
      // partner and is encoded by itself as three bytes.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Shifts bind tighter than the bit operators here: for 0xE9 the bytes are C0 | 3 = C3 and 80
      // | 29 = A9.
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

FileTimes Times(const Bytes& b, std::uint64_t at) {
  return {Load<std::uint64_t>(b, at), Load<std::uint64_t>(b, at + 8),
          Load<std::uint64_t>(b, at + 16), Load<std::uint64_t>(b, at + 24)};
}

// One entry copied out of a node. The 16 bytes at its start give its length, the place and length
// of its key, flags, and the place and length of its value, with both places counted from the
// entry's start.
struct Entry {
  std::uint64_t at = 0;  // in the node's bytes
  std::uint32_t length = 0;
  std::uint16_t flags = 0;
  Bytes key, value;
};

struct Node {
  std::uint8_t level = 0, flags = 0;
  std::uint32_t count = 0;
  // Entries the key index names, in index order; `slack` holds what was recognised in the gaps
  // between them, in order of position.
  std::vector<Entry> live;
  std::vector<Entry> slack;
};

class Walker {
 public:
  Walker(const ImageReader& image, std::uint64_t start) : image_(image), start_(start) {}

  FoundVolume Walk(const std::vector<std::uint64_t>& extra_roots) {
    try {
      BootSector();
      Superblock();
      // Both checkpoints are checked, but the tables are walked from the first, so damage in the
      // second shows up as a problem without giving entries twice.
      for (int i = 0; i < 2; ++i) Checkpoint(v_.checkpoints[i], i);
    } catch (const std::exception& e) {
      Problem(std::string("volume structures: ") + e.what());
      return v_;
    }
    // Extra roots come after the live walk on purpose: walked_ keeps the first visit to a block,
    // so a table already reached through live metadata keeps its live reach.
    for (std::uint64_t root : extra_roots) WalkTableAt(root, std::nullopt, Reach::kUnreferenced);
    return v_;
  }

 private:
  void Problem(const std::string& what) { v_.problems.push_back(what); }

  Bytes Block(std::uint64_t b) {
    // A block count of zero switches this range test off. BootSector must therefore run before
    // anything calls Block.
    if (v_.block_count != 0 && b >= v_.block_count)
      throw std::out_of_range("block " + std::to_string(b) + " beyond the volume");
    // Every metadata read passes through here except the boot sector's, which makes this set the
    // record the tests compare with the manifest and hold file data against.
    v_.metadata_blocks.insert(b);
    return image_.Read(start_ + b * kBlock, kBlock);
  }

  void BootSector() {
    const Bytes s = image_.Read(start_, 512);
    if (std::memcmp(s.data() + 3, "ReFS", 4) != 0 || std::memcmp(s.data() + 16, "FSRS", 4) != 0)
      Problem("boot sector names");
    if (Load<std::uint16_t>(s, 20) != 512) Problem("boot sector length");
    v_.sectors = Load<std::uint64_t>(s, 24);
    v_.bytes_per_sector = Load<std::uint32_t>(s, 32);
    v_.sectors_per_cluster = Load<std::uint32_t>(s, 36);
    // This throws where the name and length checks above just note a problem, since block numbers
    // mean nothing without the geometry. Accepted pairs multiply to 64 KiB, such as 512 * 128 or
    // 4096 * 16.
    if (v_.bytes_per_sector == 0 || v_.bytes_per_sector * v_.sectors_per_cluster != 65536)
      throw std::runtime_error("boot sector geometry");
    // Sectors after the last whole block are not counted: at 512 bytes a block is 32 sectors, so
    // 32775 sectors make 1024 blocks with 7 sectors over.
    v_.block_count = v_.sectors / (kBlock / v_.bytes_per_sector);
  }

  // The block's header must name the block itself and the table it serves.
  void CheckHeader(const Bytes& b, std::uint64_t number, std::optional<std::uint64_t> object_id,
                   const char* what) {
    if (Load<std::uint64_t>(b, 0) != number)
      Problem(std::string(what) + " block " + std::to_string(number) + " names another block");
    // Without an object id this check is skipped, as for tables met through a checkpoint, whose id
    // is first learnt from the block itself. The superblock and the checkpoints must carry 0.
    if (object_id && Load<std::uint64_t>(b, 24) != *object_id)
      Problem(std::string(what) + " block " + std::to_string(number) + " carries object id " +
              std::to_string(Load<std::uint64_t>(b, 24)));
  }

  struct Reference {
    std::uint64_t block, checksum;
  };
  // A reference is 24 bytes: the block number, a fixed word describing the checksum, and the
  // checksum of the whole target block.
  Reference ReadReference(const Bytes& b, std::uint64_t at) {
    if (Load<std::uint64_t>(b, at + 8) != kReferenceInfo)
      Problem("a reference with other checksum info");
    return {Load<std::uint64_t>(b, at), Load<std::uint64_t>(b, at + 16)};
  }
  void CheckChecksum(const Bytes& target, const Reference& r) {
    if (layout::BlockChecksum(target) != r.checksum)
      Problem("checksum of block " + std::to_string(r.block) + " is stale");
  }
  // A block's reference to itself: the checksum of the block with that field zero.
  void CheckSelf(Bytes b, std::uint64_t at, std::uint64_t number) {
    const Reference self = ReadReference(b, at);
    if (self.block != number) Problem("self-reference of block " + std::to_string(number));
    std::memset(b.data() + at + 16, 0, 8);
    CheckChecksum(b, self);
  }

  void Superblock() {
    const Bytes b = Block(kSuperblock);
    CheckHeader(b, kSuperblock, 0, "superblock");
    if (Load<std::uint32_t>(b, 92) != 24) Problem("superblock reference length");
    // The superblock says where its parts lie: offset 80 holds the place of the two checkpoint
    // numbers and 88 that of its reference to itself.
    const std::uint32_t pair = Load<std::uint32_t>(b, 80);
    v_.checkpoints[0] = Load<std::uint64_t>(b, pair);
    v_.checkpoints[1] = Load<std::uint64_t>(b, pair + 8);
    CheckSelf(b, Load<std::uint32_t>(b, 88), kSuperblock);
  }

  void Checkpoint(std::uint64_t number, int which) {
    const Bytes b = Block(number);
    CheckHeader(b, number, 0, "checkpoint");
    // The body must give 24-byte references, six of them, and repeat at 64 the number the block
    // header has at 8.
    if (Load<std::uint32_t>(b, 60) != 24 || Load<std::uint32_t>(b, 88) != 6 ||
        Load<std::uint64_t>(b, 64) != Load<std::uint64_t>(b, 8))
      Problem("checkpoint body");
    CheckSelf(b, Load<std::uint32_t>(b, 56), number);
    std::uint64_t at = Load<std::uint32_t>(b, 92);
    // Six references are read whatever count the body gives, stepping by the length the body
    // states; a wrong step that leaves the block ends in Load's exception.
    for (int i = 0; i < 6; ++i, at += Load<std::uint32_t>(b, 60)) {
      const Reference r = ReadReference(b, at);
      const Bytes target = Block(r.block);
      CheckHeader(target, r.block, std::nullopt, "table");
      CheckChecksum(target, r);
      const std::uint64_t id = Load<std::uint64_t>(target, 24);
      if (i == 0 && id != kObjectTable)
        Problem("the object table is not the first checkpoint reference");
      if (which == 1) continue;  // both checkpoints name the same tables; walk them once
      if (id == kObjectTable) v_.object_table = r.block;
      WalkTableAt(r.block, id, Reach::kLive);
    }
  }

  // ---- Nodes ---------------------------------------------------------------------
  static bool PlausibleEntry(const Bytes& b, std::uint64_t at, std::uint64_t room) {
    if (room < 16 || at > b.size() || b.size() - at < 16) return false;
    const std::uint32_t length = Load<std::uint32_t>(b, at);
    const std::uint16_t key_at = Load<std::uint16_t>(b, at + 4),
                        key_length = Load<std::uint16_t>(b, at + 6);
    const std::uint16_t value_at = Load<std::uint16_t>(b, at + 10);
    const std::uint32_t value_length = Load<std::uint32_t>(b, at + 12);
    // The key must end before the value starts and the value before the entry ends. An extent
    // record fails this, as its 16-byte key and its value both start at 16 and 32 <= 16 is false.
    return length >= 16 && length <= room && std::uint64_t{key_at} + key_length <= value_at &&
           std::uint64_t{value_at} + value_length <= length;
  }

  static Entry EntryAt(const Bytes& b, std::uint64_t at) {
    Entry e;
    e.at = at;
    e.length = Load<std::uint32_t>(b, at);
    e.flags = Load<std::uint16_t>(b, at + 8);
    e.key = Slice(b, at + Load<std::uint16_t>(b, at + 4), Load<std::uint16_t>(b, at + 6));
    e.value = Slice(b, at + Load<std::uint16_t>(b, at + 10), Load<std::uint32_t>(b, at + 12));
    return e;
  }

  // The node at `node`; `in_block` nodes keep their free space before the key index.
  Node ReadNode(const Bytes& b, std::uint64_t node, bool in_block, const std::string& where) {
    Node n;
    if (Load<std::uint32_t>(b, node) != 32) Problem(where + ": node header length");
    const std::uint32_t used = Load<std::uint32_t>(b, node + 4),
                        free = Load<std::uint32_t>(b, node + 8);
    const std::uint32_t kind = Load<std::uint32_t>(b, node + 12);
    const std::uint32_t start = Load<std::uint32_t>(b, node + 16);
    n.count = Load<std::uint32_t>(b, node + 20);
    const std::uint32_t end = Load<std::uint32_t>(b, node + 24),
                        spare = Load<std::uint32_t>(b, node + 28);
    // The low byte of the kind is the level, 0 for a leaf, and the next byte holds flags: 1 for a
    // branch, 2 for a root. So 0x302 is a level-2 node with both flags, and 0x200 a root that is
    // also a leaf.
    n.level = static_cast<std::uint8_t>(kind & 0xFF);
    n.flags = static_cast<std::uint8_t>(kind >> 8 & 0xFF);
    if (kind >> 16 != 0) Problem(where + ": node kind " + std::to_string(kind));
    if (((n.flags & 1) != 0) != (n.level > 0)) Problem(where + ": branch flag and level disagree");
    if (used + free != start) Problem(where + ": entry area does not end at the key index");
    if (!in_block && free != 0) Problem(where + ": embedded node with free space");
    // The index end one past the last element with nothing after it, as
    // Windows writes it, or the last element's position followed by the end.
    const std::uint32_t exclusive = start + 4 * n.count;
    if (end == exclusive && spare == 0)
      ++v_.index_end_exclusive;
    else if (end == exclusive - 4 && spare == exclusive)
      ++v_.index_end_last_element;
    else
      Problem(where + ": key index end in neither form");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
    for (std::uint32_t i = 0; i < n.count; ++i) {
      const std::uint32_t at = Load<std::uint32_t>(b, node + start + 4 * i);
      // A live entry must start after the 32-byte header and inside the used part. A bad element
      // is skipped, so live can hold fewer entries than count says.
      if (at < 32 || at >= used) {
        Problem(where + ": key index element outside the entries");
        continue;
      }
      n.live.push_back(EntryAt(b, node + at));
      taken.emplace_back(at, at + n.live.back().length);
    }
    // Free space: what no live entry holds between the header and the index.
    std::sort(taken.begin(), taken.end());
    std::uint64_t from = 32;
    // An empty range at the key index closes the last gap. With live entries at 32..136 and
    // 240..344 and the index at 400, the sweep covers 136..240 and 344..400.
    taken.emplace_back(start, start);
    for (const auto& [s, e] : taken) {
      for (std::uint64_t a = from; a < s;) {
        // The room passed ends at the next live entry or the index, so a leftover cannot claim
        // bytes from beyond its gap.
        if (PlausibleEntry(b, node + a, s - a)) {
          n.slack.push_back(EntryAt(b, node + a));
          a += n.slack.back().length;
        } else {
          // Nothing recognisable here, so the search moves on by 8 bytes, which lets it pick up a
          // leftover whose start was partly overwritten by something else.
          a += 8;
        }
      }
      // Taking the larger value keeps the sweep from going back into a live entry when ranges
      // overlap.
      from = std::max(from, e);
    }
    return n;
  }

  using EntrySink = std::function<void(const Entry&, std::uint64_t block, Reach)>;

  // Walks a table from its root block, handing every leaf entry to the
  // decoder of its table; branch entries lead to child blocks.
  void WalkTableAt(std::uint64_t root, std::optional<std::uint64_t> object_id, Reach reach) {
    // A block is walked once, under the first reach that gets to it. This also stops tables that
    // lead back to each other from looping.
    if (!walked_.insert(root).second) return;
    // Exceptions stop here, so one broken table costs its own remaining entries and not those of
    // the table that led to it.
    try {
      const Bytes b = Block(root);
      const std::uint64_t id = object_id ? *object_id : Load<std::uint64_t>(b, 24);
      CheckHeader(b, root, id, "table root");
      // An older copy of a leaf below a root keeps the leaf's short header.
      const bool lone_leaf = reach == Reach::kUnreferenced && Load<std::uint32_t>(b, 48) == 8;
      // A lone leaf is treated as a child of a level-1 node, which makes WalkNode expect the short
      // header, no root flag and level 0. For a root the parent level is not looked at, so 0xFF is
      // a filler.
      WalkNode(b, root, id, reach, !lone_leaf, lone_leaf ? 1 : 0xFF, 0);
    } catch (const std::exception& e) {
      Problem("table at block " + std::to_string(root) + ": " + e.what());
    }
  }

  void WalkNode(const Bytes& b, std::uint64_t number, std::uint64_t id, Reach reach, bool root,
                std::uint8_t parent_level, int depth) {
    const std::string where = "block " + std::to_string(number);
    const std::uint32_t header = Load<std::uint32_t>(b, 48);
    const std::uint16_t mark = Load<std::uint16_t>(b, 52);
    if (root ? !(header > 40 && mark == 40) : !(header == 8 && mark == 0))
      Problem(where + ": table header");
    // The node follows the table header, whose length is at 48: a short header of 8 puts it at 56.
    const Node n = ReadNode(b, 48 + header, true, where);
    if (((n.flags & 2) != 0) != root) Problem(where + ": root flag");
    if (!root && n.level + 1 != parent_level) Problem(where + ": level below its parent's");
    if (n.level == 0) {
      for (const Entry& e : n.live) Decode(e, id, number, reach);
      // Leftovers in a leaf are reported as slack however the table itself was reached. Free space
      // in branch nodes is not decoded.
      for (const Entry& e : n.slack) Decode(e, id, number, Reach::kSlack);
      return;
    }
    // Counting from 0, branch nodes down to depth 3 are followed. The limit also ends a chain of
    // references that runs in a circle.
    if (depth > 3) throw std::runtime_error("tree too deep");
    for (const Entry& e : n.live) {
      if (e.value.size() != 24) {
        Problem(where + ": branch entry without a reference");
        continue;
      }
      const bool reference_key = e.key.size() == 24 && Load<std::uint64_t>(e.key, 0) == 0x80000020;
      const bool name_key = e.key.size() >= 4 && Load<std::uint16_t>(e.key, 0) == 0x30;
      // ObjectKeyId counts the form of each key it sees, so branch keys of the object table enter
      // the volume's totals along with the entry keys.
      const bool object_key = id == kObjectTable && e.key.size() == 16 && ObjectKeyId(e.key) != 0;
      if (!reference_key && !name_key && !object_key)
        Problem(where + ": branch key of an unknown form");
      const Reference r = ReadReference(e.value, 0);
      const Bytes child = Block(r.block);
      CheckHeader(child, r.block, id, "table node");
      CheckChecksum(child, r);
      WalkNode(child, r.block, id, reach, false, n.level, depth + 1);
    }
  }

  void Decode(const Entry& e, std::uint64_t table, std::uint64_t block, Reach reach) {
    if (table == kObjectTable) return ObjectEntry(e, reach);
    if (table == kVolumeTable) {
      if (e.key.size() == 8 && Load<std::uint64_t>(e.key, 0) == 0x510 && reach == Reach::kLive)
        v_.label = Utf8(e.value, 0, e.value.size() / 2);
      return;
    }
    if (table == kRootDirectory || table >= 0x701) return DirectoryEntry(e, table, block, reach);
    // Other tables may be walked too, but are expected to be empty; one entry in them is a
    // problem.
    Problem("an entry in table " + std::to_string(table));
  }

  // The id one half of a 16-byte object key carries while the other is zero; 0 when neither is so.
  std::uint64_t ObjectKeyId(const Bytes& key) {
    const std::uint64_t low = Load<std::uint64_t>(key, 0), high = Load<std::uint64_t>(key, 8);
    // True when both halves are zero or both are set. A key of 0 and 0x705 passes, returns 0x705
    // and counts as id high.
    if ((low == 0) == (high == 0)) {
      Problem("object key with " + std::string(low == 0 ? "no" : "two") + " ids in it");
      return 0;
    }
    ++(high != 0 ? v_.object_keys_id_high : v_.object_keys_id_low);
    return high != 0 ? high : low;
  }

  void ObjectEntry(const Entry& e, Reach reach) {
    if (e.key.size() != 16 || e.value.size() != 24) return Problem("object table entry shape");
    const std::uint64_t id = ObjectKeyId(e.key);
    const Reference r = ReadReference(e.value, 0);
    const Bytes root = Block(r.block);
    CheckChecksum(root, r);
    // The id from the key is passed on so that the table's own header is held against it. A table
    // reached through anything but a live entry counts as deleted, whatever the entry's own reach
    // was.
    WalkTableAt(r.block, id, reach == Reach::kLive ? Reach::kLive : Reach::kDeleted);
  }

  void DirectoryEntry(const Entry& e, std::uint64_t table, std::uint64_t block, Reach reach) {
    if (e.key.size() == 8 && Load<std::uint64_t>(e.key, 0) == 0x10)
      return DirectoryMetadata(e.value, block, reach);
    if (e.key.size() < 4 || Load<std::uint16_t>(e.key, 0) != 0x30)
      return Problem("unknown key in a directory table");
    const std::uint16_t kind = Load<std::uint16_t>(e.key, 2);
    // A sub-directory link is checked but not recorded; the directory is reported from the
    // metadata entry in its own table.
    if (kind == 2) {
      if (e.value.size() != 72)
        Problem("sub-directory link of " + std::to_string(e.value.size()) + " bytes");
      // Its attributes mark it a directory's entry, beside the directory bit.
      else if ((Load<std::uint32_t>(e.value, 64) & 0x10000010u) != 0x10000010u)
        Problem("sub-directory link without its directory flags");
      return;
    }
    if (kind != 1 || e.value.size() != kFileRecord) return Problem("named entry of another kind");
    FoundFile f;
    // The name fills the key after two 16-bit fields: an 18-byte key has (18 - 4) / 2 = 7 units,
    // enough for top.bin.
    f.name = Utf8(e.key, 4, (e.key.size() - 4) / 2);
    f.block = block;
    f.reach = reach;
    const Bytes& r = e.value;
    const std::uint32_t header = Load<std::uint32_t>(r, 0);
    // 112 is the least that covers the fields read below, the last being the 8-byte size at 104.
    // Longer headers are accepted because the extent table is looked for at the header's end.
    if (Load<std::uint16_t>(r, 4) != 40 || header < 112) Problem(f.name + ": record header");
    f.times = Times(r, 40);
    f.attributes = Load<std::uint8_t>(r, 72);
    f.directory = Load<std::uint64_t>(r, 80);
    if (f.directory != table) Problem(f.name + ": record names another directory");
    f.record_value = Load<std::uint64_t>(r, 88);
    f.size = Load<std::uint64_t>(r, 104);
    ExtentTable(r, header, f);
    v_.files.push_back(std::move(f));
  }

  void DirectoryMetadata(const Bytes& v, std::uint64_t block, Reach reach) {
    FoundDirectory d;
    d.block = block;
    d.reach = reach;
    const std::uint32_t header = Load<std::uint32_t>(v, 0);
    if (header != 168 || Load<std::uint16_t>(v, 4) != 40) Problem("directory metadata header");
    d.times = Times(v, 40);
    d.attributes = Load<std::uint8_t>(v, 72);
    d.object_id = Load<std::uint64_t>(v, 80);
    const Node n = ReadNode(v, header, false, "directory " + std::to_string(d.object_id));
    // The embedded node must be a leaf and a root with two entries, of which the first is the
    // name-info.
    if (n.count != 2 || n.level != 0 || n.flags != 2) Problem("directory embedded node");
    if (n.live.empty()) return Problem("directory without name-info");
    const Entry& info = n.live.front();
    if (info.key.size() != 14 || info.flags != 0 || info.value.size() < 96)
      Problem("name-info entry");
    d.parent = Load<std::uint64_t>(info.value, 12);
    // The name runs from 94 to the end of the value, and zero units at its end are dropped: a
    // 104-byte value has 5 units, and a zero last one leaves 4.
    std::uint64_t units = (info.value.size() - 94) / 2;
    while (units > 0 && Load<std::uint16_t>(info.value, 94 + 2 * (units - 1)) == 0) --units;
    d.name = Utf8(info.value, 94, units);
    v_.directories.push_back(std::move(d));
  }

  // ---- Extents -------------------------------------------------------------------------
  void ExtentTable(const Bytes& r, std::uint32_t at, FoundFile& f) {
    const Node n = ReadNode(r, at, false, f.name + " extent table");
    if (n.level != 0 || n.flags != 2 || n.live.size() != 1)
      return Problem(f.name + ": extent table node");
    const Entry& data = n.live.front();
    if (data.key.size() < 14 || Load<std::uint64_t>(data.key, 0) != 0x160 ||
        Load<std::uint32_t>(data.key, 8) != 0x80 || data.flags != 0x0008)
      Problem(f.name + ": data attribute entry");
    const std::uint32_t distance = Load<std::uint32_t>(data.value, 0);
    if (distance != 136) Problem(f.name + ": data attribute header of " + std::to_string(distance));
    // The extent root starts at the distance the attribute gives. It sits inside the record and
    // has no parent, so the level argument goes unused.
    ExtentNode(data.value, distance, false, 0xFF, f, 0);
  }

  // Appends the runs under one extent node to f.runs. The root is embedded in the file record and
  // children fill blocks of their own, which is why in_block and root are opposites here.
  void ExtentNode(const Bytes& b, std::uint64_t node, bool in_block, std::uint8_t parent_level,
                  FoundFile& f, int depth) {
    const Node n = ReadNode(b, node, in_block, f.name + " extent node");
    const bool root = !in_block;
    if (((n.flags & 2) != 0) != root) Problem(f.name + ": extent node root flag");
    if (!root && n.level + 1 != parent_level) Problem(f.name + ": extent level below its parent's");
    if (n.level == 0) {
      std::uint64_t q = node + 32;
      std::vector<std::uint64_t> places;
      if (n.count > 0) {
        for (std::uint32_t i = 0; i < n.count; ++i)
          places.push_back(
              node + Load<std::uint32_t>(b, node + Load<std::uint32_t>(b, node + 16) + 4 * i));
      } else {
        if (in_block) Problem(f.name + ": child extent block without a key index");
        // A root without a key index may still hold records, packed one after another; they end at
        // the first slot that does not begin like a 48-byte record. An empty file thus yields no
        // runs.
        while (q + 48 <= b.size() && Load<std::uint32_t>(b, q) == 48 &&
               Load<std::uint16_t>(b, q + 4) == 16) {
          places.push_back(q);
          q += 48;
        }
      }
      for (std::uint64_t p : places) {
        if (Load<std::uint32_t>(b, p) != 48 || Load<std::uint16_t>(b, p + 4) != 16 ||
            Load<std::uint16_t>(b, p + 6) != 16 || Load<std::uint16_t>(b, p + 8) != 0 ||
            Load<std::uint16_t>(b, p + 10) != 16 || Load<std::uint32_t>(b, p + 12) != 32 ||
            Load<std::uint64_t>(b, p + 40) != 0)
          Problem(f.name + ": extent record");
        // The record's key: its first block within the file.
        std::uint64_t before = 0;
        for (const Run& run : f.runs) before += run.block_count;
        // The sum runs over everything gathered so far, child leaves before this one included.
        // After runs of 1 and 1 block the next record must say 2.
        if (Load<std::uint64_t>(b, p + 16) != before)
          Problem(f.name + ": extent record out of file order");
        // The record stores length at 24 and place at 32, while Run takes the first block before
        // the count.
        f.runs.push_back({Load<std::uint64_t>(b, p + 32), Load<std::uint64_t>(b, p + 24)});
      }
      return;
    }
    if (depth > 3) throw std::runtime_error("extent tree too deep");
    for (const Entry& e : n.live) {
      if (e.value.size() != 24 || e.key.size() != 16) {
        Problem(f.name + ": extent index entry");
        continue;
      }
      const Reference r = ReadReference(e.value, 0);
      const Bytes child = Block(r.block);
      CheckHeader(child, r.block, f.directory, "child extent");
      CheckChecksum(child, r);
      // Noted before going down, so an index block precedes its leaves; tests compare this list in
      // order.
      f.extent_blocks.push_back(r.block);
      if (Load<std::uint32_t>(child, 48) != 8 || Load<std::uint16_t>(child, 52) != 0)
        Problem(f.name + ": child table header");
      // 56 is the 48-byte block header plus the short 8-byte table header checked above.
      ExtentNode(child, 56, true, n.level, f, depth + 1);
    }
  }

  const ImageReader& image_;
  std::uint64_t start_;
  FoundVolume v_;
  std::set<std::uint64_t> walked_;
};

}  // namespace

ImageReader::ImageReader(const std::filesystem::path& image) {
  fd_ = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + image.string());
}

ImageReader::~ImageReader() {
  if (fd_ >= 0) ::close(fd_);
}

// The result has the length asked for in every case. The buffer starts as zeros, and both the end
// of the file and a failed read leave the remainder that way; a short read is continued.
std::vector<std::uint8_t> ImageReader::Read(std::uint64_t offset, std::size_t length) const {
  std::vector<std::uint8_t> out(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

FoundVolume WalkVolume(const ImageReader& image, std::uint64_t start,
                       const std::vector<std::uint64_t>& extra_roots) {
  return Walker(image, start).Walk(extra_roots);
}

std::vector<std::uint8_t> ReadRuns(const ImageReader& image, std::uint64_t volume_start,
                                   const std::vector<Run>& runs, std::uint64_t size) {
  std::vector<std::uint8_t> out;
  for (const Run& r : runs) {
    if (out.size() >= size) break;
    // The last run is cut to the file's size: a 5000-byte file in one block reads 5000 of its
    // 16384 bytes. If the runs hold less than `size`, the result is shorter.
    const std::uint64_t take = std::min<std::uint64_t>(r.block_count * kBlock, size - out.size());
    const auto part =
        image.Read(volume_start + r.first_block * kBlock, static_cast<std::size_t>(take));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace refsdig::mkimage::test
