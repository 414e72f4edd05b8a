// Each 3.x decoder says why it refused: the field whose rule broke and the
// value it held. The boot sector is written here; the other structures are
// the real ones from the shared fixtures, cut or bent one field at a time
// (those cases skip when the fixtures are absent).
#include <gtest/gtest.h>

#include <functional>

#include "format/block_buffer.h"
#include "format/v3_boot_sector.h"
#include "format/v3_checkpoint.h"
#include "format/v3_container_row.h"
#include "format/v3_object_row.h"
#include "format/v3_page_checksum.h"
#include "format/v3_superblock.h"
#include "table/v3_rows.h"
#include "tests/format/v3_fixture.h"
#include "tests/support/bytes.h"

namespace refsdig {
namespace {

using test::Bytes;

// Each test starts from bytes its decoder accepts, and ExpectRefusals gives every case its own
// copy, lets the case change it and compares the refusal's field and value with the expected ones.
// A case without a field has to be accepted, and the "as written" case proves that the starting
// bytes are good, so a refusal in another case comes from its bend. Fixture supplies the real
// bytes and returns nothing when it cannot, which makes the test skip. Wrong checksums are tested
// apart from the bends, because decoding accepts them and a separate comparison reports them.
struct Bend {
  const char* name;
  std::function<void(Bytes&)> bend;
  const char* field;  // none: accepted
  std::uint64_t found;
};

// A file that is missing or ends before at + size gives empty bytes, never a partial structure, so
// REQUIRE_V3_FIXTURE skips in both cases. The 3.14 superblock, for example, needs a file of at
// least 0x1E000 + 4,096 = 126,976 bytes.
Bytes Fixture(const char* file, std::size_t at, std::size_t size) {
  const auto bytes = test::ReadV3Fixture(file);
  if (bytes.size() < at + size) return Bytes();
  Bytes b(size);
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at),
            bytes.begin() + static_cast<std::ptrdiff_t>(at + size), b.b.begin());
  return b;
}

// Drops bytes from the end only, so every field before the cut keeps its value and the refusal can
// be laid to the missing length.
void Cut(Bytes& b, std::size_t size) { b.b.resize(size); }

// The decode argument turns a view into a FieldRefusal. The lambdas below state no return type, so
// they return the refusal by value, and it outlives the decoder that is local to them.
template <class Decode>
void ExpectRefusals(const Bytes& written, const std::vector<Bend>& bends, Decode decode) {
  for (const Bend& c : bends) {
    // A fresh copy for each case keeps the bends from adding up.
    Bytes b = written;
    c.bend(b);
    const FieldRefusal why = decode(ByteView(b.data(), b.size()));
    if (!c.field) {
      EXPECT_FALSE(why.IsRefusal()) << c.name << ": " << why.field;
      continue;
    }
    // The names are compared as text, not as pointers. The value is checked too, since several
    // cases share a field and only the value shows that the decoder read the bent bytes.
    EXPECT_STREQ(why.field, c.field) << c.name;
    EXPECT_EQ(why.found, c.found) << c.name;
  }
}

// The smallest set of fields the decoder accepts: version 3.4, 2^20 sectors of 512 bytes, 8
// sectors to a cluster and 64 MiB containers, hence 4 KiB clusters and 16,384 of them in a
// container. The type given to each Put fixes the field's width. The checksum at offset 22 is not
// filled in, and Parse does not mind.
Bytes WrittenBootSector() {
  Bytes b(512);
  b.PutText(3, "ReFS").PutText(16, "FSRS").Put<std::uint16_t>(20, 512);
  b.Put<std::uint64_t>(24, 1 << 20).Put<std::uint32_t>(32, 512).Put<std::uint32_t>(36, 8);
  b.Put<std::uint8_t>(40, 3).Put<std::uint8_t>(41, 4).Put<std::uint64_t>(64, 64 << 20);
  return b;
}

TEST(V3Refusals, BootSector) {
  // Text fields are reported as little-endian numbers, so "NTFS" is found as 0x5346544E. The size
  // cases rest on the 4 KiB cluster: 7 sectors fall short of its 8, 64 MiB + 512 bytes is not a
  // whole number of clusters, and 8,192 bytes are two clusters where a page takes four.
  const std::vector<Bend> kBends = {
      {"as written", [](Bytes&) {}, nullptr, 0},
      {"64 KiB clusters", [](Bytes& b) { b.Put<std::uint32_t>(36, 128); }, nullptr, 0},
      {"3.14", [](Bytes& b) { b.Put<std::uint8_t>(41, 14); }, nullptr, 0},
      {"4 KiB sectors", [](Bytes& b) { b.Put<std::uint32_t>(32, 4096).Put<std::uint32_t>(36, 1); },
       nullptr, 0},
      {"cut short", [](Bytes& b) { Cut(b, 511); }, "extent", 511},
      {"other name", [](Bytes& b) { b.PutText(3, "NTFS"); }, "file system name", 0x5346544E},
      {"length 511", [](Bytes& b) { b.Put<std::uint16_t>(20, 511); }, "length", 511},
      {"version 1.2", [](Bytes& b) { b.Put<std::uint8_t>(40, 1).Put<std::uint8_t>(41, 2); },
       "major version", 1},
      {"version 3.0", [](Bytes& b) { b.Put<std::uint8_t>(41, 0); }, "minor version", 0},
      {"version 3.15", [](Bytes& b) { b.Put<std::uint8_t>(41, 15); }, "minor version", 15},
      {"bytes per sector 520", [](Bytes& b) { b.Put<std::uint32_t>(32, 520); }, "bytes per sector",
       520},
      {"bytes per sector 8192", [](Bytes& b) { b.Put<std::uint32_t>(32, 8192); },
       "bytes per sector", 8192},
      {"512-byte clusters", [](Bytes& b) { b.Put<std::uint32_t>(36, 1); }, "sectors per cluster",
       1},
      // 4096 × (2^20 + 1) wraps to 4096 in 32 bits.
      {"cluster size that wraps",
       [](Bytes& b) { b.Put<std::uint32_t>(32, 4096).Put<std::uint32_t>(36, 0x100001); },
       "sectors per cluster", 0x100001},
      {"less than a cluster", [](Bytes& b) { b.Put<std::uint64_t>(24, 7); }, "volume sectors", 7},
      {"no container size", [](Bytes& b) { b.Put<std::uint64_t>(64, 0); }, "container size", 0},
      {"container of 3 clusters", [](Bytes& b) { b.Put<std::uint64_t>(64, 3 * 4096); },
       "container size", 3 * 4096},
      {"container of part of a cluster",
       [](Bytes& b) { b.Put<std::uint64_t>(64, (64 << 20) + 512); }, "container size",
       (64 << 20) + 512},
      {"container smaller than a page", [](Bytes& b) { b.Put<std::uint64_t>(64, 8192); },
       "container size", 8192},
  };
  ExpectRefusals(WrittenBootSector(), kBends, [](ByteView bytes) {
    // A new decoder for each case, so no refusal is carried over from the case before. Parse's
    // result is not needed, as Why tells acceptance from refusal.
    CReFSV3BootSector boot;
    boot.Parse(bytes);
    return boot.Why();
  });
  // A wrong recognition checksum is damage to count, not a refusal.
  Bytes b = WrittenBootSector();
  CReFSV3BootSector boot;
  ASSERT_EQ(boot.Parse(ByteView(b.data(), b.size())), 1);
  // The first Parse is there to supply the computed value. Adding 1 makes the stored one differ
  // whatever it was, even for 0xFFFF, which the cast wraps to 0.
  b.Put<std::uint16_t>(22, static_cast<std::uint16_t>(boot.ComputedChecksum() + 1));
  ASSERT_EQ(boot.Parse(ByteView(b.data(), b.size())), 1);
  EXPECT_NE(boot.ComputedChecksum(), boot.StoredChecksum());
}

TEST(V3Refusals, Superblock314) {
  const Bytes written = Fixture("v314_volume_start.bin", 0x1E000, 4096);
  REQUIRE_V3_FIXTURE(written.b);
  // Offsets are refused by where the whole structure would end: the list at 0xFF8 needs 16 bytes
  // and would reach 0x1008, the self-reference at 0xFE0 needs 48 and would reach 0x1010, both past
  // the 0x1000 of a cluster. At 0xC8 the self-reference would cover the second checkpoint number.
  // No case renews the stored CRC, so these refusals come from the field rules alone.
  const std::vector<Bend> kBends = {
      {"as written", [](Bytes&) {}, nullptr, 0},
      {"cut short", [](Bytes& b) { Cut(b, 2048); }, "extent", 2048},
      {"a checkpoint's signature", [](Bytes& b) { b.PutText(0, "CHKP"); }, "signature", 0x504B4843},
      {"read from cluster 31", [](Bytes& b) { b.Put<std::uint64_t>(0x20, 31); }, "self cluster",
       31},
      {"three checkpoints", [](Bytes& b) { b.Put<std::uint32_t>(0x74, 3); }, "checkpoint count", 3},
      {"list in the fixed fields", [](Bytes& b) { b.Put<std::uint32_t>(0x70, 0x40); },
       "checkpoints offset", 0x40},
      {"list past the cluster", [](Bytes& b) { b.Put<std::uint32_t>(0x70, 0xFF8); },
       "checkpoints offset", 0xFF8},
      {"self-reference over the list", [](Bytes& b) { b.Put<std::uint32_t>(0x78, 0xC8); },
       "self-reference offset", 0xC8},
      {"self-reference past the cluster", [](Bytes& b) { b.Put<std::uint32_t>(0x78, 0xFE0); },
       "self-reference offset", 0xFE0},
      {"self-reference of the 3.1 size", [](Bytes& b) { b.Put<std::uint32_t>(0x7C, 0x68); },
       "self-reference size", 0x68},
      {"self-reference to cluster 31", [](Bytes& b) { b.Put<std::uint64_t>(0xD0, 31); },
       "self-reference", 31},
      {"checksum type 3", [](Bytes& b) { b.Put<std::uint8_t>(0xD0 + 34, 3); }, "checksum type", 3},
      {"CRC32C of 8 bytes", [](Bytes& b) { b.Put<std::uint16_t>(0xD0 + 36, 8); }, "checksum length",
       8},
      {"checksum at 16", [](Bytes& b) { b.Put<std::uint8_t>(0xD0 + 35, 16); }, "checksum offset",
       16},
      {"no first checkpoint", [](Bytes& b) { b.Put<std::uint64_t>(0xC0, 0); }, "checkpoint", 0},
  };
  const V3Layout& layout = *FindV3Layout({3, 14});
  V3Geometry geometry;
  // The volume's size in clusters, 15,712,256; the other fields keep their defaults.
  geometry.volumeClusters = 125'698'048 / 8;
  ExpectRefusals(written, kBends, [&](ByteView bytes) {
    CReFSV3Superblock superblock;
    superblock.Expect(kV3SuperblockCluster, layout, geometry);
    DecodeAt(bytes, superblock, 0);
    return superblock.Why();
  });
  // A bent byte the rules do not read is damage the checksum finds.
  Bytes bent = written;
  // Byte 0x800 lies well behind the self-reference, which ends at 0xD0 + 48 = 0x100, so no field
  // rule sees the change and DecodeAt still returns 1.
  bent.Put<std::uint8_t>(0x800, 1);
  CReFSV3Superblock superblock;
  superblock.Expect(kV3SuperblockCluster, layout, geometry);
  ASSERT_EQ(DecodeAt(ByteView(bent.data(), bent.size()), superblock, 0), 1);
  const V3ChecksumCheck check = superblock.CheckChecksum(ByteView(bent.data(), bent.size()));
  EXPECT_EQ(check.outcome, V3ChecksumOutcome::Differs);
  EXPECT_STREQ(check.why.field, "checksum");
  // For a checksum, the refusal's found value is what was computed from the page, not what the
  // page stores.
  EXPECT_EQ(check.why.found, check.computed);
}

TEST(V3Refusals, Checkpoint31) {
  const Bytes written = Fixture("v31_checkpoint.bin", 0, 4096);
  REQUIRE_V3_FIXTURE(written.b);
  // The root count is at 0x90 and the 4-byte root offsets follow from 0x94 to 0xC8, so 0x98 points
  // back into the list. An "extent" refusal gives the bytes left: a root at 0xFC0 has 0x40 before
  // the cluster ends, too few for 104. The version fields are 16 bits wide here, and 256 would
  // pass for minor version 0 if only the low byte were read. 0x1A0 is the second root, 0x138 +
  // 0x68.
  const std::vector<Bend> kBends = {
      {"as written", [](Bytes&) {}, nullptr, 0},
      {"cut short", [](Bytes& b) { Cut(b, 4000); }, "extent", 4000},
      {"read from another cluster", [](Bytes& b) { b.Put<std::uint64_t>(0x20, 5'113); },
       "self cluster", 5'113},
      {"major version 4", [](Bytes& b) { b.Put<std::uint16_t>(0x54, 4); }, "major version", 4},
      {"minor version 15", [](Bytes& b) { b.Put<std::uint16_t>(0x56, 15); }, "minor version", 15},
      {"minor version 256", [](Bytes& b) { b.Put<std::uint16_t>(0x56, 256); }, "minor version",
       256},
      {"12 roots", [](Bytes& b) { b.Put<std::uint32_t>(0x90, 12); }, "root count", 12},
      // As 3.14, 0x94 names the list: the first root's bytes, whose first
      // offset (its cluster, 78,770) lies past the cluster.
      {"read as 3.14", [](Bytes& b) { b.Put<std::uint16_t>(0x56, 14); }, "extent", 0},
      // As 3.12 either form is tried: inline holds with compact
      // references, but then the self-reference has the older size.
      {"read as 3.12", [](Bytes& b) { b.Put<std::uint16_t>(0x56, 12); }, "self-reference size",
       0x68},
      {"a root inside the list", [](Bytes& b) { b.Put<std::uint32_t>(0x94 + 4, 0x98); },
       "root offset", 0x98},
      {"a root past the cluster", [](Bytes& b) { b.Put<std::uint32_t>(0x94, 0xFC0); }, "extent",
       0x40},
      {"a root of checksum type 9", [](Bytes& b) { b.Put<std::uint8_t>(0x138 + 34, 9); },
       "checksum type", 9},
      {"a root to cluster 0", [](Bytes& b) { b.Put<std::uint64_t>(0x1A0, 0); }, "cluster", 0},
      {"no self-reference", [](Bytes& b) { b.Put<std::uint32_t>(0x58, 0); },
       "self-reference offset", 0},
      {"self-reference of the compact size", [](Bytes& b) { b.Put<std::uint32_t>(0x5C, 48); },
       "self-reference size", 48},
  };
  V3Geometry geometry;
  ExpectRefusals(written, kBends, [&](ByteView bytes) {
    CReFSV3Checkpoint checkpoint;
    // The cluster given here is what the self cluster field is held to, so changing the field to
    // 5,113 has the same effect as reading the block from the wrong place.
    checkpoint.Expect(5'112, geometry);
    DecodeAt(bytes, checkpoint, 0);
    return checkpoint.Why();
  });
}

// The first refusal the walk of a page reports: of its headers, or of the
// first element whose row is refused.
FieldRefusal FirstRowRefusal(ByteView page) {
  struct Rows {
    FieldRefusal first;
    // Accepted rows are of no interest, but true must be returned so that the walk gets to a
    // refused element further on.
    bool Row(const V3Row&) { return true; }
    void OtherElement(std::uint64_t, const FieldRefusal& why) {
      // Later refusals are dropped, so the result does not depend on how many elements one bend
      // upsets.
      if (!first.IsRefusal()) first = why;
    }
  } rows;
  FieldRefusal why;
  // A refusal of the headers comes before one of a row. If neither occurs, the untouched member is
  // returned, which ExpectRefusals reads as acceptance.
  if (WalkV3Rows(page, rows, why) != V3RowsEnd::Decoded) return why;
  return rows.first;
}

TEST(V3Refusals, ContainerTablePage) {
  const Bytes written = Fixture("v314_container_table_page.bin", 0, 16384);
  REQUIRE_V3_FIXTURE(written.b);
  // The short table header is 8 bytes, so the node header starts at 0x50 + 8. Its own length is
  // 0x28, which is why a row area starting at 32 would lie inside it.
  constexpr std::size_t kNode = 0x58;      // 0x50 and the short table header
  constexpr std::size_t kFirstRow = 0x80;  // the node and the first element's 0x28
  // The real index ends at 15,944 + 4 × 88, and an end one entry earlier is refused. The first
  // row's value is 160 bytes at offset 16; a length of 161 is refused, and the refusal names the
  // offset, 16, not the length written. A row of 0x4000 bytes is as long as the page, so starting
  // at 0x80 it cannot fit.
  const std::vector<Bend> kBends = {
      {"as written", [](Bytes&) {}, nullptr, 0},
      {"table header of 40", [](Bytes& b) { b.Put<std::uint32_t>(0x50, 40); }, "length", 40},
      {"rows inside the node header", [](Bytes& b) { b.Put<std::uint32_t>(kNode, 32); },
       "row area start", 32},
      // The end at the last element, as the 1.x writer wrote it.
      {"key index end at the last element",
       [](Bytes& b) { b.Put<std::uint32_t>(kNode + 32, 15'944 + 4 * 87); }, "key index end",
       15'944 + 4 * 87},
      {"a key before the row's header", [](Bytes& b) { b.Put<std::uint16_t>(kFirstRow + 4, 8); },
       "key offset", 8},
      {"a value past the row", [](Bytes& b) { b.Put<std::uint16_t>(kFirstRow + 12, 161); },
       "value offset", 16},
      {"a row past the page", [](Bytes& b) { b.Put<std::uint32_t>(kFirstRow, 0x4000); },
       "row length", 0x4000},
      {"a row of 8 bytes", [](Bytes& b) { b.Put<std::uint32_t>(kFirstRow, 8); }, "row length", 8},
  };
  ExpectRefusals(written, kBends, FirstRowRefusal);
}

TEST(V3Refusals, TableRows) {
  const Bytes objects = Fixture("v314_object_table_page.bin", 0, 16384);
  const Bytes containers = Fixture("v314_container_table_page.bin", 0, 16384);
  REQUIRE_V3_FIXTURE(objects.b);
  REQUIRE_V3_FIXTURE(containers.b);
  // The root directory's row value (88 bytes at 0x28 + 0x3A8 of the node)
  // and the first container row's (160 bytes).
  constexpr std::size_t kRootValue = 0x50 + 552 + 0x3A8 + 32;
  constexpr std::size_t kContainerValue = 0x80 + 16;
  // Both values lie inside the 16,384 bytes already required above (1,600 + 88 and 144 + 160), so
  // they need no skip of their own.
  const Bytes rootValue = Fixture("v314_object_table_page.bin", kRootValue, 88);
  const Bytes containerValue = Fixture("v314_container_table_page.bin", kContainerValue, 160);

  // The value is a prefix of 32 bytes followed by the reference, whose descriptor takes 40. A cut
  // at 60 falls inside the descriptor and is reported with the length of the whole value; a cut at
  // 76 leaves the descriptor whole, and the refusal counts from the reference: 76 − 32 = 44.
  const std::vector<Bend> kObjectBends = {
      {"as written", [](Bytes&) {}, nullptr, 0},
      {"cut before the reference's descriptor ends", [](Bytes& b) { Cut(b, 60); }, "extent", 60},
      // The reference's 48 bytes from 32 on, of which 44 are there.
      {"cut inside the reference's checksum", [](Bytes& b) { Cut(b, 76); }, "extent", 44},
      {"no prefix", [](Bytes& b) { Cut(b, 31); }, "extent", 31},
      {"reference to cluster 0", [](Bytes& b) { b.Put<std::uint64_t>(32, 0); }, "cluster", 0},
      {"checksum type 7", [](Bytes& b) { b.Put<std::uint8_t>(32 + 34, 7); }, "checksum type", 7},
      {"CRC64 of 4 bytes", [](Bytes& b) { b.Put<std::uint16_t>(32 + 36, 4); }, "checksum length",
       4},
  };
  const V3Layout& layout = *FindV3Layout({3, 14});
  ExpectRefusals(rootValue, kObjectBends, [&](ByteView value) {
    CReFSV3ObjectRow row;
    row.SetLayout(layout);
    row.Parse(value);
    return row.Why();
  });

  // The first cluster and the cluster count are the last 16 bytes of the value in both forms: the
  // count is at 152 of 160 and at 216 of 224. That is why the longer form is accepted once those
  // two fields are written at its new end. 168 bytes are enough for the short form but match
  // neither length, so the length is refused and not the extent.
  const std::vector<Bend> kContainerBends = {
      {"as written", [](Bytes&) {}, nullptr, 0},
      {"the 224-byte form",
       [](Bytes& b) {
         b.b.resize(224);
         b.Put<std::uint64_t>(224 - 16, 0).Put<std::uint64_t>(224 - 8, 16'384);
       },
       nullptr, 0},
      {"cut short", [](Bytes& b) { Cut(b, 159); }, "extent", 159},
      {"168 bytes", [](Bytes& b) { b.b.resize(168); }, "value length", 168},
      {"another id than its key's", [](Bytes& b) { b.Put<std::uint64_t>(0, 3); }, "container id",
       3},
      {"containers of 8,192 clusters", [](Bytes& b) { b.Put<std::uint64_t>(0x98, 8'192); },
       "cluster count", 8'192},
  };
  ExpectRefusals(containerValue, kContainerBends, [](ByteView value) {
    CReFSV3ContainerRow row;
    // The id comes from outside the value, as the row's key would give it, so a value that names
    // container 3 is refused although it is well formed in itself.
    row.Expect(2, 16'384);
    row.Parse(value);
    return row.Why();
  });
}

TEST(V3Refusals, PageChecksumFindsABentPage) {
  const Bytes root = Fixture("v314_root_directory_page.bin", 0, 16384);
  const Bytes rootValue = Fixture("v314_object_table_page.bin", 0x50 + 552 + 0x3A8 + 32, 88);
  REQUIRE_V3_FIXTURE(root.b);
  REQUIRE_V3_FIXTURE(rootValue.b);
  // The reference with the stored CRC64 comes from the object table's row and stays intact; only
  // the page it describes is bent.
  CReFSV3ObjectRow row;
  row.SetLayout(*FindV3Layout({3, 14}));
  ASSERT_EQ(row.Parse(ByteView(rootValue.data(), rootValue.size())), 1);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> bend;
    V3ChecksumOutcome outcome;
  };
  // The changes touch both ends of the page, a header byte and the very last one, to show that the
  // checksum covers all of it. A page cut to the first of its four clusters also gives Differs.
  const Case kCases[] = {
      {"as written", [](Bytes&) {}, V3ChecksumOutcome::Matches},
      {"a bit of the header", [](Bytes& b) { b.b[0x10] ^= 1; }, V3ChecksumOutcome::Differs},
      {"the last byte", [](Bytes& b) { b.b.back() ^= 0x80; }, V3ChecksumOutcome::Differs},
      {"cut short", [](Bytes& b) { Cut(b, 4096); }, V3ChecksumOutcome::Differs},
  };
  for (const Case& c : kCases) {
    Bytes b = root;
    c.bend(b);
    EXPECT_EQ(CheckPageChecksum(ByteView(b.data(), b.size()), row.Reference()).outcome, c.outcome)
        << c.name;
  }
}

}  // namespace
}  // namespace refsdig
