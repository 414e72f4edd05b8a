// Partition tables in front of the volumes, read back with a decoder of the
// test's own (offsets, CRC and GUID text written out here, not taken from the
// writer) and, where the machine has them, with the system's partitioning
// tools.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "tests/tools/image_walk.h"
#include "tests/tools/temp_folder.h"
#include "tools/image_writer.h"

namespace refsdig::mkimage {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kMiB = 1024 * 1024;

// Copies the bytes out because a field may sit at any offset, where a cast pointer could be
// misaligned. The value takes the host's byte order, so it matches the little-endian disk fields
// on a little-endian host. There is no bounds check: `off + sizeof(T)` must lie within `b`.
template <class T>
T At(const Bytes& b, std::size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// Bit by bit, unlike the writer's table.
std::uint32_t BitwiseCrc32(const std::uint8_t* p, std::size_t n) {
  // Starting from all ones and inverting at the end are both part of the standard CRC-32 that GPT
  // uses.
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // `0u - (c & 1)` is all ones when the low bit is set and zero otherwise, so the reflected
    // polynomial is mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// The first three groups are stored as little-endian integers and the last eight bytes in reading
// order. Bytes A2 A0 D0 EB at the start therefore print as EBD0A0A2. The text takes 36 characters
// and a terminator, which the buffer of 40 holds.
std::string GuidAt(const Bytes& b, std::size_t off) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                At<std::uint32_t>(b, off), At<std::uint16_t>(b, off + 4),
                At<std::uint16_t>(b, off + 6), b[off + 8], b[off + 9], b[off + 10], b[off + 11],
                b[off + 12], b[off + 13], b[off + 14], b[off + 15]);
  return text;
}

// Two small volumes; the second's label is longer than a GPT name holds and
// ends in a character of two code units that no longer fits.
DiskDescription TwoVolumes(std::uint32_t sector_size, PartitionTable table) {
  DiskDescription disk;
  disk.sector_size = sector_size;
  disk.partition_table = table;
  for (int i = 0; i < 2; ++i) {
    VolumeDescription& v = disk.volumes.emplace_back();
    // Volumes start at 1 MiB and 10 MiB whatever the sector size: sectors 2048 and 20480 at 512
    // bytes, 256 and 2560 at 4096. Each is 8 MiB long, so a 1 MiB gap stays between them.
    v.first_sector = (1 + 9 * static_cast<std::uint64_t>(i)) * kMiB / sector_size;
    v.sector_count = 8 * kMiB / sector_size;
    v.root.files.push_back({.name = "f.txt", .content = "partitioned\n"});
  }
  disk.volumes[0].label = "Data";
  // The four UTF-8 bytes are one character outside the 16-bit range, so the label needs 35 + 2 =
  // 37 UTF-16 units against the 36 of a GPT name.
  disk.volumes[1].label = std::string(35, 'x') + "\xF0\x9F\x8E\xB5";
  return disk;
}

const std::string kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// The default initialisers let a decoder return just a `kind`, such as a failure text, with no
// identifier and no entries. Callers compare `kind` first, so a failed decode shows its reason in
// the test output.
struct Decoded {
  std::string kind{};  // "mbr", "gpt" or what went wrong
  std::string disk_id{};
  std::vector<ManifestPartition> entries{};
};

// Needs at least the first 512 bytes of the disk. Mismatched fields are reported but decoding goes
// on, and the result never carries a failure text.
Decoded DecodeMbr(const Bytes& s0) {
  Decoded d{"mbr"};
  char id[16];
  std::snprintf(id, sizeof id, "0x%08X", At<std::uint32_t>(s0, 440));
  d.disk_id = id;
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Four entries of 16 bytes from offset 446 end at 510, right where the boot signature begins.
    const std::size_t e = 446 + 16 * i;
    // Type 0 marks an unused slot. The slot number `i` is kept in the entry, so a gap would not
    // renumber those after it.
    if (s0[e + 4] == 0) continue;
    EXPECT_EQ(s0[e], 0) << "entry " << i << " is not marked bootable";
    // The start and end addresses in cylinder/head/sector form both hold FE FF FF, the customary
    // filler that sends readers to the 32-bit sector fields instead.
    for (std::size_t chs : {e + 1, e + 5}) {
      EXPECT_EQ(s0[chs], 0xFE);
      EXPECT_EQ(s0[chs + 1], 0xFF);
      EXPECT_EQ(s0[chs + 2], 0xFF);
    }
    char type[8];
    std::snprintf(type, sizeof type, "0x%02X", s0[e + 4]);
    d.entries.push_back({i, At<std::uint32_t>(s0, e + 8), At<std::uint32_t>(s0, e + 12), type});
  }
  return d;
}

// Checks one GPT header and its entry array; returns the entries it lists.
Decoded DecodeGptCopy(const test::ImageReader& image, std::uint32_t ss, std::uint64_t header_lba,
                      std::uint64_t disk_sectors) {
  Decoded d{"gpt"};
  const Bytes h = image.Read(header_lba * ss, ss);
  // A wrong signature or CRC ends the decode, since the fields behind it would mean nothing. The
  // other mismatches are only recorded, so one run shows them all.
  if (std::memcmp(h.data(), "EFI PART", 8) != 0) return {"no GPT signature"};
  EXPECT_EQ(At<std::uint32_t>(h, 8), 0x00010000u);
  EXPECT_EQ(At<std::uint32_t>(h, 12), 92u);
  // The header CRC covers just the 92 header bytes, not the rest of the sector, and is computed
  // with its own four bytes set to zero.
  Bytes zeroed(h.begin(), h.begin() + 92);
  std::memset(zeroed.data() + 16, 0, 4);
  if (BitwiseCrc32(zeroed.data(), 92) != At<std::uint32_t>(h, 16)) return {"bad header CRC"};
  EXPECT_EQ(At<std::uint64_t>(h, 24), header_lba);
  // Each header names the other one: the primary in sector 1 points to the last sector, and the
  // backup there points to 1.
  EXPECT_EQ(At<std::uint64_t>(h, 32), header_lba == 1 ? disk_sectors - 1 : 1);
  // The 16384 bytes of entries round up to whole sectors: 32 at 512 bytes and 4 at 4096. The first
  // usable sector is then 34 or 6, after sector 0, the header and the array.
  const std::uint64_t array_sectors = (128 * 128 + ss - 1) / ss;
  EXPECT_EQ(At<std::uint64_t>(h, 40), 2 + array_sectors) << "first usable";
  EXPECT_EQ(At<std::uint64_t>(h, 48), disk_sectors - 2 - array_sectors) << "last usable";
  d.disk_id = GuidAt(h, 56);
  const std::uint64_t array_lba = At<std::uint64_t>(h, 72);
  // The primary's array follows its header, while the backup's array comes before its header,
  // which takes the very last sector.
  EXPECT_EQ(array_lba, header_lba == 1 ? 2 : disk_sectors - 1 - array_sectors);
  EXPECT_EQ(At<std::uint32_t>(h, 80), 128u);
  EXPECT_EQ(At<std::uint32_t>(h, 84), 128u);
  // The array CRC runs over all 128 slots, unused ones included, so the whole array is read and
  // not only the filled part.
  const Bytes entries = image.Read(array_lba * ss, 128 * 128);
  if (BitwiseCrc32(entries.data(), entries.size()) != At<std::uint32_t>(h, 88))
    return {"bad entries CRC"};
  for (std::uint32_t i = 0; i < 128; ++i) {
    const std::size_t e = 128 * i;
    // An all-zero type GUID marks a free slot.
    if (GuidAt(entries, e) == "00000000-0000-0000-0000-000000000000") continue;
    const std::uint64_t first = At<std::uint64_t>(entries, e + 32),
                        last = At<std::uint64_t>(entries, e + 40);
    std::string name;
    // A name that fills all 36 units has no terminator, so the count has to stop the loop as well
    // as a zero unit.
    for (std::size_t u = 0; u < 36 && At<std::uint16_t>(entries, e + 56 + 2 * u) != 0; ++u)
      name += static_cast<char>(
          At<std::uint16_t>(entries, e + 56 + 2 * u));  // the test's names are ASCII
    // GPT stores the last sector inclusively, hence the + 1: sectors 2048 to 18431 make 16384.
    d.entries.push_back(
        {i, first, last - first + 1, GuidAt(entries, e), GuidAt(entries, e + 16), name});
  }
  return d;
}

TEST(PartitionTable, ListsEveryVolumeWhereItLiesAtBothSectorSizes) {
  test::TempFolder folder;
  for (const PartitionTable table : {PartitionTable::kMbr, PartitionTable::kGpt})
    for (const std::uint32_t ss : {512u, 4096u}) {
      const std::string what = std::string(PartitionTableName(table)) + " at " + std::to_string(ss);
      SCOPED_TRACE(what);
      const DiskDescription disk = TwoVolumes(ss, table);
      const auto out = WriteImage(disk, folder / "p.img");
      ASSERT_TRUE(out) << out.error;
      const Manifest& m = *out.manifest;
      const test::ImageReader image(folder / "p.img");
      const std::uint64_t sectors = m.disk_bytes / ss;
      // The boot signature sits at byte 510 even when sectors are 4096 bytes, so 512 bytes are
      // enough here.
      const Bytes s0 = image.Read(0, 512);
      ASSERT_EQ(At<std::uint16_t>(s0, 510), 0xAA55);

      Decoded d;
      if (table == PartitionTable::kMbr) {
        d = DecodeMbr(s0);
      } else {
        // Protective entry over the whole disk past sector 0, then both copies alike.
        EXPECT_EQ(s0[446 + 4], 0xEE);
        EXPECT_EQ(At<std::uint32_t>(s0, 446 + 8), 1u);
        // The protective entry starts at sector 1, so its length is the whole disk less sector 0.
        EXPECT_EQ(At<std::uint32_t>(s0, 446 + 12), sectors - 1);
        for (std::size_t e = 1; e < 4; ++e) EXPECT_EQ(s0[446 + 16 * e + 4], 0) << "entry " << e;
        d = DecodeGptCopy(image, ss, 1, sectors);
        const Decoded backup = DecodeGptCopy(image, ss, sectors - 1, sectors);
        // Must stop the test on failure: the loop below indexes the backup's entries by the
        // primary's count.
        ASSERT_EQ(backup.kind, "gpt");
        EXPECT_EQ(backup.disk_id, d.disk_id);
        ASSERT_EQ(backup.entries.size(), d.entries.size());
        for (std::size_t i = 0; i < d.entries.size(); ++i)
          EXPECT_EQ(backup.entries[i].guid, d.entries[i].guid);
        EXPECT_EQ(m.partition_table.primary_header_sector, 1u);
        EXPECT_EQ(m.partition_table.backup_header_sector, sectors - 1);
      }
      ASSERT_EQ(d.kind, PartitionTableName(table));
      EXPECT_EQ(d.disk_id, m.partition_table.disk_id);
      ASSERT_EQ(d.entries.size(), 2u);
      ASSERT_EQ(m.partition_table.entries.size(), 2u);
      // Starts with the disk's identifier; the GPT branch adds both entry GUIDs. A size of 3 at
      // the end proves that no two are equal.
      std::set<std::string> guids{d.disk_id};
      for (std::size_t i = 0; i < 2; ++i) {
        const ManifestPartition& p = d.entries[i];
        EXPECT_EQ(p.first_sector, disk.volumes[i].first_sector) << i;
        EXPECT_EQ(p.sector_count, 8 * kMiB / ss) << i;
        EXPECT_EQ(p.first_sector, m.partition_table.entries[i].first_sector) << i;
        EXPECT_EQ(p.sector_count, m.partition_table.entries[i].sector_count) << i;
        EXPECT_EQ(m.partition_table.entries[i].volume, i);
        if (table == PartitionTable::kMbr) {
          EXPECT_EQ(p.type, "0x07");
        } else {
          EXPECT_EQ(p.type, kBasicData);
          EXPECT_EQ(p.guid, m.partition_table.entries[i].guid);
          // Index 14 is the first digit of the third group: 8 digits, a dash, 4 digits and a dash
          // come before it.
          EXPECT_EQ(p.guid[14], '4') << "a random GUID says so in its version digit";
          guids.insert(p.guid);
          EXPECT_EQ(p.name, m.partition_table.entries[i].name);
        }
        // The table leaves the volume intact where it says the volume is.
        const test::FoundVolume found = test::WalkVolume(image, p.first_sector * ss);
        // The message is evaluated only when the check fails, so `front()` is not reached on an
        // empty list.
        EXPECT_TRUE(found.problems.empty()) << found.problems.front();
        // The volume itself keeps the full label; only the copy in the GPT name is shortened.
        EXPECT_EQ(found.label, disk.volumes[i].label);
      }
      if (table == PartitionTable::kGpt) {
        EXPECT_EQ(guids.size(), 3u) << "disk and entries each have their own GUID";
        EXPECT_EQ(d.entries[0].name, "Data");
        // One unit is still free after the 35 letters, but half a surrogate pair would be invalid
        // text, so the whole character is left out.
        EXPECT_EQ(d.entries[1].name, std::string(35, 'x'))
            << "cut before the pair that does not fit";
      }
    }
}

TEST(PartitionTable, IdentifiersFollowTheSeed) {
  test::TempFolder folder;
  DiskDescription disk = TwoVolumes(512, PartitionTable::kGpt);
  const auto a = WriteImage(disk, folder / "a.img", false);
  const auto b = WriteImage(disk, folder / "b.img", false);
  disk.seed += 1;
  const auto c = WriteImage(disk, folder / "c.img", false);
  ASSERT_TRUE(a && b && c);
  // The two runs differ only in the output path, so equal manifests also mean that nothing in them
  // depends on it.
  EXPECT_EQ(ManifestToJson(*a.manifest), ManifestToJson(*b.manifest));
  EXPECT_NE(a.manifest->partition_table.disk_id, c.manifest->partition_table.disk_id);
  EXPECT_NE(a.manifest->partition_table.entries[0].guid,
            c.manifest->partition_table.entries[0].guid);
}

TEST(PartitionTable, RefusesWhatTheTableCannotHold) {
  test::TempFolder folder;
  struct Case {
    const char* name;
    PartitionTable table;
    // A plain function pointer, so the lambdas cannot capture. Each receives a valid two-volume
    // description at 512-byte sectors and spoils it in one respect.
    void (*breakIt)(DiskDescription&);
    const char* message;
  };
  // The limits behind the numbers: an MBR has four slots and 32-bit sector fields, which 2^32 just
  // exceeds. At 512 bytes the GPT array fills sectors 2 to 33, so a volume at 33 overlaps its last
  // sector.
  const Case cases[] = {
      {"five MBR partitions", PartitionTable::kMbr,
       [](DiskDescription& d) {
         // The added volumes start at 19, 28 and 37 MiB, keeping the spacing of the first two.
         // They overlap nothing, so the count of five is the only thing to refuse.
         for (std::uint64_t i = 2; i < 5; ++i) {
           d.volumes.push_back(d.volumes[0]);
           d.volumes.back().first_sector = (1 + 9 * i) * kMiB / 512;
         }
       },
       "at most 4"},
      {"volume over the MBR", PartitionTable::kMbr,
       [](DiskDescription& d) { d.volumes[0].first_sector = 0; }, "inside the partition table"},
      {"volume past 32-bit sectors", PartitionTable::kMbr,
       [](DiskDescription& d) { d.volumes[1].first_sector = std::uint64_t{1} << 32; },
       "beyond what an MBR"},
      {"volume over the GPT entries", PartitionTable::kGpt,
       [](DiskDescription& d) { d.volumes[0].first_sector = 33; }, "inside the partition table"},
      {"no room for the backup GPT", PartitionTable::kGpt,
       [](DiskDescription& d) {
         // Leaves one sector after the last volume, while the backup needs 33: 32 for the array
         // and one for the header.
         d.sector_count = d.volumes[1].first_sector + d.volumes[1].sector_count + 1;
       },
       "backup partition table"},
      {"noise over the table", PartitionTable::kGpt,
       [](DiskDescription& d) {
         d.noise.push_back({0, 16, NoiseKind::kRandomBytes});
       },
       "overlaps the partition table"},
      {"volume ends inside a disk sector", PartitionTable::kGpt,
       [](DiskDescription& d) {
         d.sector_size = 4096;
         for (VolumeDescription& v : d.volumes) {
           // Dividing by 8 keeps the byte position when sectors grow from 512 to 4096: 2048
           // becomes 256. The volume still counts in 512-byte sectors, and 16385 of them is not a
           // multiple of 8, so its end falls within a disk sector.
           v.first_sector /= 8;
           v.bytes_per_sector = 512;
           v.sector_count += 1;
         }
       },
       "disk sector"},
  };
  for (const Case& c : cases) {
    DiskDescription disk = TwoVolumes(512, c.table);
    c.breakIt(disk);
    const auto out = WriteImage(disk, folder / "bad.img");
    EXPECT_FALSE(out) << c.name;
    EXPECT_NE(out.error.find(c.message), std::string::npos) << c.name << ": " << out.error;
    // A refusal must leave no file behind. All cases share this path, so a file left by one would
    // fail the later ones too.
    EXPECT_FALSE(std::filesystem::exists(folder / "bad.img")) << c.name;
  }
}

// ---- The system's partitioning tools, where the machine has them ----------

std::string Slurp(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `command`, keeping stdout and stderr apart; -1 when it did not run.
int RunCapturing(const std::string& command, const test::TempFolder& folder, std::string& out,
                 std::string& err) {
  // The redirections are appended to the text and the shell runs it, so a leading assignment such
  // as `LC_ALL=C` works. Both capture files are overwritten by each call.
  const int status = std::system(
      (command + " >" + (folder / "out").string() + " 2>" + (folder / "err").string()).c_str());
  out = Slurp(folder / "out");
  err = Slurp(folder / "err");
  // The status is the shell's: a command it cannot find comes back as 127, while -1 stands for no
  // normal exit, such as death by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The sbin folders are tried as well because the PATH of an ordinary user often lacks them.
// `command -v` is part of the shell and needs `system` to run it.
bool HasProgram(const char* name) {
  const std::string probe = std::string("command -v ") + name +
                            " >/dev/null 2>&1 || test -x /usr/sbin/" + name + " || test -x /sbin/" +
                            name;
  return std::system(probe.c_str()) == 0;
}

// Looks in the same sbin folders as `HasProgram` and otherwise returns the bare name for the shell
// to find through PATH.
std::string Program(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/"})
    if (std::filesystem::exists(std::string(dir) + name)) return std::string(dir) + name;
  return name;
}

TEST(PartitionTable, TheSystemsPartitioningToolsReadItAlike) {
  if (!HasProgram("sfdisk") || !HasProgram("fdisk"))
    GTEST_SKIP()
        << "sfdisk or fdisk (util-linux) is not installed; scripts/install-deps installs it";
  test::TempFolder folder;
  for (const PartitionTable table : {PartitionTable::kMbr, PartitionTable::kGpt}) {
    const bool gpt = table == PartitionTable::kGpt;
    // sfdisk takes every image for a disk of 512-byte sectors; fdisk can be told otherwise.
    {
      SCOPED_TRACE(std::string("sfdisk, ") + PartitionTableName(table));
      const auto written = WriteImage(TwoVolumes(512, table), folder / "p.img");
      ASSERT_TRUE(written) << written.error;
      const ManifestPartitionTable& m = written.manifest->partition_table;
      std::string out, err;
      ASSERT_EQ(RunCapturing(Program("sfdisk") + " --json " + (folder / "p.img").string(), folder,
                             out, err),
                0)
          << err;
      EXPECT_EQ(err, "") << "a complaint means a field or CRC it does not accept";
      const auto j = nlohmann::json::parse(out).at("partitiontable");
      EXPECT_EQ(j.at("label"), gpt ? "gpt" : "dos");
      std::string id = j.at("id").get<std::string>();
      // Makes the comparison independent of the case of hex digits. It also turns the prefix "0x"
      // into "0X", which is why the expected MBR identifier is rebuilt with that prefix.
      for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(id, gpt ? m.disk_id : "0X" + m.disk_id.substr(2));
      const auto& parts = j.at("partitions");
      ASSERT_EQ(parts.size(), m.entries.size());
      for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].at("start").get<std::uint64_t>(), m.entries[i].first_sector);
        EXPECT_EQ(parts[i].at("size").get<std::uint64_t>(), m.entries[i].sector_count);
        // sfdisk gives the MBR type as bare hex, "7", where the manifest form is "0x07".
        EXPECT_EQ(parts[i].at("type").get<std::string>(), gpt ? kBasicData : "7");
        if (gpt) {
          EXPECT_EQ(parts[i].at("uuid").get<std::string>(), m.entries[i].guid);
          EXPECT_EQ(parts[i].at("name").get<std::string>(), m.entries[i].name);
        }
      }
      if (gpt) {
        // Only the GPT image is verified this way: it has checksums and a second copy that can
        // disagree with the first.
        ASSERT_EQ(RunCapturing(Program("sfdisk") + " --verify " + (folder / "p.img").string(),
                               folder, out, err),
                  0)
            << err;
        EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
        EXPECT_EQ(err, "");
      }
    }
    {
      SCOPED_TRACE(std::string("fdisk at 4096, ") + PartitionTableName(table));
      const auto written = WriteImage(TwoVolumes(4096, table), folder / "p4.img");
      ASSERT_TRUE(written) << written.error;
      const ManifestPartitionTable& m = written.manifest->partition_table;
      std::string out, err;
      const std::string columns = gpt ? "Start,Sectors,Type-UUID,UUID" : "Start,Sectors,Id";
      // The C locale keeps the messages in English for the text searches below, and `-o` fixes the
      // columns and their order to match `row`.
      ASSERT_EQ(RunCapturing("LC_ALL=C " + Program("fdisk") + " -l -b 4096 -o " + columns + " " +
                                 (folder / "p4.img").string(),
                             folder, out, err),
                0)
          << err;
      EXPECT_EQ(err, "") << "a complaint means a field or CRC it does not accept";
      EXPECT_NE(out.find(std::string("Disklabel type: ") + (gpt ? "gpt" : "dos")),
                std::string::npos)
          << out;
      std::string id = m.disk_id;
      // fdisk prints an MBR identifier in lower-case hex but GUIDs in upper case, so only the
      // former is converted.
      if (!gpt)
        for (char& ch : id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(out.find("Disk identifier: " + id), std::string::npos) << out;
      for (const ManifestPartition& p : m.entries) {
        // For the first volume on the MBR disk this is "256 2048 7": 1 MiB and 8 MiB in sectors of
        // 4096 bytes, then the type.
        std::ostringstream row;
        row << p.first_sector << ' ' << p.sector_count << ' '
            << (gpt ? kBasicData + " " + p.guid : "7");
        // fdisk pads its columns; compare with runs of blanks folded.
        std::string folded;
        // A blank is dropped only when the last kept character is a blank too. Line breaks stay,
        // so a match cannot run over two rows.
        for (char ch : out)
          if (ch != ' ' || (folded.empty() || folded.back() != ' ')) folded += ch;
        EXPECT_NE(folded.find(row.str()), std::string::npos) << row.str() << " in\n" << out;
      }
    }
  }
}

}  // namespace
}  // namespace refsdig::mkimage
