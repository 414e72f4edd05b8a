// Partition tables on writer disks: MBR and GPT in both sector sizes, read
// through a descriptor (raw images, devices) and through the sparse copy
// containers get, with one field made hostile per case; and the commands
// that find their volume through them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>

#include "host/image/partition_table.h"
#include "host/image/volume_choice.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::RunTool;
using test::ToolRun;

// The same bytes without a descriptor, as a container shows them.
class WithoutDescriptor final : public ImageSource {
 public:
  // Holds a reference and owns nothing, so the wrapped source has to outlive this object. The test
  // below declares it after the opened image, which is then destroyed last.
  explicit WithoutDescriptor(ImageSource& inner) : inner_(inner) {}
  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return inner_.ReadAt(offset, out);
  }
  [[nodiscard]] std::uint64_t Size() const override { return inner_.Size(); }
  [[nodiscard]] std::string Kind() const override { return "container"; }

 private:
  ImageSource& inner_;
};

// A 16 MiB volume whatever the sector size: 32768 sectors of 512 bytes or 4096 sectors of 4096.
// The label goes into the name and the content of the volume's one file, so that a listing or a
// cat shows which volume a command really read.
mk::VolumeDescription SmallVolume(std::uint64_t firstSector, std::uint32_t sectorSize,
                                  const std::string& label) {
  mk::VolumeDescription volume;
  volume.first_sector = firstSector;
  volume.sector_count = 16 * 1024 * 1024 / sectorSize;
  volume.label = label;
  mk::FileDescription file;
  file.name = label + ".txt";
  file.content = "in " + label + "\n";
  volume.root.files.push_back(file);
  return volume;
}

// Two volumes at 1 MiB and 18 MiB behind a table, with room for a GPT's
// backup at the end.
mk::DiskDescription TwoVolumes(mk::PartitionTable table, std::uint32_t sectorSize) {
  mk::DiskDescription spec;
  spec.sector_size = sectorSize;
  spec.partition_table = table;
  // The spec counts in sectors, so positions go through the number of sectors in a MiB: 2048 at
  // 512 bytes, 256 at 4096. The volumes cover MiB 1 to 17 and 18 to 34 of a 36 MiB image, so they
  // touch neither each other nor the tables at both ends.
  const std::uint64_t mib = 1024 * 1024 / sectorSize;
  spec.volumes.push_back(SmallVolume(mib, sectorSize, "First"));
  spec.volumes.push_back(SmallVolume(18 * mib, sectorSize, "Second"));
  spec.sector_count = 36 * mib;
  return spec;
}

void Patch(const fs::path& image, std::uint64_t at, const void* bytes, std::size_t length) {
  // Opening for both input and output keeps the image's length and its other bytes; output alone
  // would empty the file first.
  std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
}
// The type argument sets how many bytes are overwritten, so callers name it to match the field's
// width. The value is stored in the host's byte order, and the MBR and GPT fields patched here are
// little-endian on disk.
template <class T>
void PatchValue(const fs::path& image, std::uint64_t at, T value) {
  Patch(image, at, &value, sizeof value);
}

// MBR entries begin at byte 446, 16 bytes each: LBA start at +8, count at +12.
constexpr std::uint64_t kMbrEntry2 = 446 + 16;

TEST(PartitionTables, ReadFromWriterDisks) {
  struct Case {
    const char* name;
    mk::PartitionTable table;
    std::uint32_t sectorSize;
    // Runs on the written image before it is opened. This is a plain function pointer, so only
    // lambdas without captures fit; the sector size comes as an argument because the GPT header
    // lies in sector 1, at byte 512 or 4096.
    void (*breakIt)(const fs::path& image, std::uint32_t sectorSize);
    const char* kind;  // nullptr: no table is seen
    std::size_t refsEntries;
    bool secondPastEnd;
    const char* note;  // a note the table must carry, or ""
  };
  const auto none = [](const fs::path&, std::uint32_t) {};
  // A GPT header that claims too much still yields a table of kind GPT, with a note and no ReFS
  // entries. One whose first eight bytes, the signature, are zeroed is replaced by the backup and
  // nothing is lost.
  const Case cases[] = {
      {"MBR", mk::PartitionTable::kMbr, 512, none, "MBR", 2, false, ""},
      {"GPT", mk::PartitionTable::kGpt, 512, none, "GPT", 2, false, ""},
      {"MBR in 4096-byte sectors", mk::PartitionTable::kMbr, 4096, none, "MBR", 2, false, ""},
      {"GPT in 4096-byte sectors", mk::PartitionTable::kGpt, 4096, none, "GPT", 2, false, ""},
      {"no table", mk::PartitionTable::kNone, 512, none, nullptr, 0, false, ""},
      {"MBR entry longer than the image", mk::PartitionTable::kMbr, 512,
       [](const fs::path& image, std::uint32_t) {
         // Byte 446 + 16 + 12 = 474 holds the second entry's sector count. Its start is untouched,
         // so the volume there can still be recognised and both entries count as ReFS.
         PatchValue<std::uint32_t>(image, kMbrEntry2 + 12, 0xFFFFFFF0);
       },
       "MBR", 2, true, ""},
      {"MBR entry beginning past the image", mk::PartitionTable::kMbr, 512,
       [](const fs::path& image, std::uint32_t) {
         // Byte 470 holds the second entry's start. The 36 MiB image has 73728 sectors, so nothing
         // can be read at sector 0xFFFFFF00 and only the first entry counts as ReFS.
         PatchValue<std::uint32_t>(image, kMbrEntry2 + 8, 0xFFFFFF00);
       },
       "MBR", 1, true, ""},
      {"GPT header claiming a billion entries", mk::PartitionTable::kGpt, 512,
       [](const fs::path& image, std::uint32_t size) {
         PatchValue<std::uint32_t>(image, size + 80, 1u << 30);
       },
       "GPT", 0, false, "claims 1073741824 entries"},
      {"GPT header claiming huge entries", mk::PartitionTable::kGpt, 512,
       [](const fs::path& image, std::uint32_t size) {
         PatchValue<std::uint32_t>(image, size + 84, 1u << 20);
       },
       "GPT", 0, false, "entries of 1048576 bytes"},
      {"primary GPT header broken: the backup serves", mk::PartitionTable::kGpt, 512,
       [](const fs::path& image, std::uint32_t size) { PatchValue<std::uint64_t>(image, size, 0); },
       "GPT", 2, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<test::WriterDisk> disk =
        test::WriteDisk(TwoVolumes(c.table, c.sectorSize));
    ASSERT_TRUE(disk);
    c.breakIt(disk->image, c.sectorSize);
    OpenedImage opened = OpenRawImage(disk->Image());
    ASSERT_TRUE(opened.source) << opened.error;
    WithoutDescriptor container(*opened.source);
    // Both ways of reading must give the same table, so each check runs on the opened image and on
    // its wrapper. The casts give the two pointers one type, which the braced list needs.
    for (ImageSource* source :
         {static_cast<ImageSource*>(opened.source.get()), static_cast<ImageSource*>(&container)}) {
      SCOPED_TRACE(source->Kind());
      const std::optional<PartitionTable> table = ReadPartitionTable(*source, 0);
      // This has to stop the test when it fails, since the lines below dereference the table. For
      // the disk without a table, the empty result is the whole expectation.
      ASSERT_EQ(table.has_value(), c.kind != nullptr);
      if (!table) continue;
      EXPECT_EQ(table->kind, c.kind);
      EXPECT_EQ(table->ReFSEntries().size(), c.refsEntries);
      if (*c.note) {
        ASSERT_FALSE(table->notes.empty());
        EXPECT_NE(table->notes.front().find(c.note), std::string::npos) << table->notes.front();
        continue;
      }
      if (c.refsEntries != 0) {
        EXPECT_EQ(table->sectorSize, c.sectorSize);
      }
      // Two entries are expected even when the second begins past the image: such an entry is
      // flagged and kept, not dropped.
      ASSERT_EQ(table->entries.size(), 2u);
      for (std::size_t v = 0; v < 2; ++v) {
        const TableEntry& entry = table->entries[v];
        EXPECT_EQ(entry.number, static_cast<int>(v + 1));
        if (v == 1 && c.secondPastEnd) {
          EXPECT_TRUE(entry.pastImageEnd);
          continue;
        }
        EXPECT_FALSE(entry.pastImageEnd);
        EXPECT_EQ(entry.firstSector, disk->manifest.volumes[v].first_sector);
        EXPECT_EQ(entry.sectorCount, disk->manifest.partition_table.entries.at(v).sector_count);
        EXPECT_EQ(entry.type, disk->manifest.partition_table.entries.at(v).type);
        ASSERT_TRUE(entry.refs);
        EXPECT_EQ(entry.refs->bytesPerSector, c.sectorSize);
        // MBR entries have no name field, so the label can only come back from a GPT.
        if (c.table == mk::PartitionTable::kGpt) {
          EXPECT_EQ(entry.name, disk->manifest.volumes[v].label);
        }
      }
    }
  }
}

// `ls` of one volume as -o reads it, as the table entry reads it and as the
// automatic choice reads it: the same listing.
std::string Listing(const std::vector<std::string>& args, const fs::path& scratch, int expect = 0) {
  // Returns only stdout; what the tool says on stderr, such as which entry it chose, does not
  // enter the comparison. A wrong exit status is recorded and the output still returned, so the
  // caller's own checks run too.
  std::vector<std::string> full = {"ls"};
  full.insert(full.end(), args.begin(), args.end());
  full.insert(full.end(), {"-r", "-p", "-l"});
  const ToolRun run = RunTool(full, scratch);
  EXPECT_EQ(run.status, expect) << run.err;
  return run.out;
}

TEST(PartitionTables, CommandsFindTheirVolumeThroughTheTable) {
  for (const mk::PartitionTable kind : {mk::PartitionTable::kMbr, mk::PartitionTable::kGpt}) {
    for (const std::uint32_t sectorSize : {512u, 4096u}) {
      SCOPED_TRACE(std::string(mk::PartitionTableName(kind)) + " " + std::to_string(sectorSize));
      const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(TwoVolumes(kind, sectorSize));
      ASSERT_TRUE(disk);
      const fs::path& scratch = disk->dir.Path();
      const std::string image = disk->Image();
      const std::string b = std::to_string(sectorSize);
      for (std::size_t v = 0; v < 2; ++v) {
        const std::string entry = std::to_string(v + 1);
        // The offset counts sectors of the -b size, so the second volume is at 36864 with 512-byte
        // sectors and at 4608 with 4096-byte ones. This listing is the reference for the next one.
        const std::string byOffset = Listing({image, "-b", b, "-o", disk->Offset(v)}, scratch);
        // Without this check, two empty listings would compare equal below.
        EXPECT_NE(byOffset.find(disk->manifest.volumes[v].label + ".txt"), std::string::npos)
            << byOffset;
        EXPECT_EQ(Listing({image, "--partition-table-entry", entry}, scratch), byOffset);
        const ToolRun cat = RunTool({"cat", image, "--partition-table-entry", entry,
                                     "/" + disk->manifest.volumes[v].label + ".txt"},
                                    scratch);
        EXPECT_EQ(cat.status, 0) << cat.err;
        EXPECT_EQ(cat.out, "in " + disk->manifest.volumes[v].label + "\n");
      }
      // Two ReFS volumes: the user must choose.
      const ToolRun ambiguous = RunTool({"ls", image}, scratch);
      EXPECT_EQ(ambiguous.status, 1);
      EXPECT_NE(ambiguous.err.find("entries 1 and 2"), std::string::npos) << ambiguous.err;
      // info lists both, in the table's sectors, and describes the one asked for.
      const ToolRun info = RunTool({"info", image}, scratch);
      EXPECT_EQ(info.status, 0) << info.err;
      EXPECT_NE(info.out.find(std::string("Partition table ") +
                              (kind == mk::PartitionTable::kGpt ? "GPT" : "MBR")),
                std::string::npos)
          << info.out;
      // The spaces around the number keep it from matching inside a longer one.
      for (std::size_t v = 0; v < 2; ++v)
        EXPECT_NE(info.out.find(" " + disk->Offset(v) + " "), std::string::npos) << info.out;
      const ToolRun one = RunTool({"info", image, "--partition-table-entry", "2"}, scratch);
      EXPECT_EQ(one.status, 0) << one.err;
      EXPECT_NE(one.out.find("Volume at byte  " + std::to_string(disk->VolumeByte(1))),
                std::string::npos)
          << one.out;
    }
  }
}

TEST(PartitionTables, TheOnlyReFSVolumeIsChosenAlone) {
  mk::DiskDescription spec;
  spec.partition_table = mk::PartitionTable::kGpt;
  // The spec keeps its default sector size, so the 512 here and the sector 2048 given to -o below
  // both depend on that default being 512. The volume covers MiB 1 to 17 of 20.
  spec.volumes.push_back(SmallVolume(2048, 512, "Only"));
  spec.sector_count = 20 * 2048;
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(spec);
  ASSERT_TRUE(disk);
  const fs::path& scratch = disk->dir.Path();
  const std::string byOffset = Listing({disk->Image(), "-o", "2048"}, scratch);
  const ToolRun chosen = RunTool({"ls", disk->Image(), "-r", "-p", "-l"}, scratch);
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(chosen.out, byOffset);
  EXPECT_NE(chosen.err.find("entry 1"), std::string::npos) << chosen.err;
  const fs::path out = scratch / "out";
  const ToolRun recover = RunTool({"recover", disk->Image(), out.string()}, scratch);
  EXPECT_EQ(recover.status, 0) << recover.err;
  EXPECT_EQ(test::Slurp(out / "1" / "Only.txt"), "in Only\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  // An entry the table lacks exits with 1. Number 0, or an entry given together with -o or
  // --complete, is refused with 2. An empty text is found in every string, so those cases check
  // the status alone.
  const Case cases[] = {
      {{"--partition-table-entry", "3"}, 1, "has no entry 3"},
      {{"--partition-table-entry", "0"}, 2, ""},
      {{"--partition-table-entry", "1", "-o", "2048"}, 2, ""},
      {{"--partition-table-entry", "1", "--complete"}, 2, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"ls", disk->Image()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun run = RunTool(args, scratch);
    EXPECT_EQ(run.status, c.status) << c.args.front() << " " << c.args.back() << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }

  // A volume image of its own has no table and is read at byte 0.
  const std::unique_ptr<test::WriterDisk> bare =
      test::WriteDisk(TwoVolumes(mk::PartitionTable::kNone, 512));
  ASSERT_TRUE(bare);
  // The scratch directory still belongs to the first disk, which therefore has to live until the
  // end of the test.
  const ToolRun noTable = RunTool({"ls", bare->Image(), "--partition-table-entry", "1"}, scratch);
  EXPECT_EQ(noTable.status, 1);
  EXPECT_NE(noTable.err.find("no partition table"), std::string::npos) << noTable.err;
}

// One number for a partition everywhere: its entry in the table, whatever
// place the search ranks it in, and on from the table's last entry for one
// no entry names. The writer puts the volumes in MBR slots 1 and 2; the
// layouts move them.
TEST(PartitionTables, EveryOutputNumbersAPartitionAsItsTableEntry) {
  struct Layout {
    const char* name;
    int slotOfFirst;   // the MBR slot of the volume at 1 MiB
    int slotOfSecond;  // of the one at 18 MiB; 0: left out of the table
    int numbers[2];    // what every command calls them
  };
  // Slot 1 is empty in both layouts, which the last check of the loop relies on. With First in
  // slot 3 and Second in none, the largest entry is 3, so Second becomes 4.
  const Layout layouts[] = {
      {"slots swapped and moved", 3, 2, {3, 2}},
      {"one volume the table does not name", 3, 0, {3, 4}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::unique_ptr<test::WriterDisk> disk =
        test::WriteDisk(TwoVolumes(mk::PartitionTable::kMbr, 512));
    ASSERT_TRUE(disk);
    const fs::path& scratch = disk->dir.Path();
    const std::string image = disk->Image();
    std::array<std::uint8_t, 16> slots[2];
    std::ifstream in(disk->image, std::ios::binary);
    in.seekg(446);
    for (auto& slot : slots) in.read(reinterpret_cast<char*>(slot.data()), 16);
    in.close();
    const std::array<std::uint8_t, 16> none{};
    // All four slots are rewritten, so those the layout does not name become zeros. Slots count
    // from 1, so a slotOfSecond of 0 matches none. Slot 3 begins at byte 446 + 32 = 478.
    for (int slot = 1; slot <= 4; ++slot) {
      const auto& put = slot == layout.slotOfFirst    ? slots[0]
                        : slot == layout.slotOfSecond ? slots[1]
                                                      : none;
      Patch(disk->image, 446 + 16 * static_cast<std::uint64_t>(slot - 1), put.data(), 16);
    }
    const std::string labels[2] = {"First", "Second"};
    const auto file = [&](std::size_t v) { return "/" + labels[v] + ".txt"; };
    const auto number = [&](std::size_t v) { return std::to_string(layout.numbers[v]); };

    // The complete search's listing and recovery.
    const ToolRun listing = RunTool({"ls", image, "--complete", "--format", "json"}, scratch);
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::map<std::string, int> partitionOf;  // of each partition's first sector, each file's path
    for (const nlohmann::json& line : listing.JsonLines()) {
      if (line["type"] == "partition")
        partitionOf[std::to_string(line["first_sector"].get<std::uint64_t>())] = line["partition"];
      if (line["type"] == "file") partitionOf[line["path"]] = line["partition"];
    }
    const fs::path out = scratch / "out";
    const ToolRun recover = RunTool({"recover", image, out.string(), "--complete"}, scratch);
    EXPECT_EQ(recover.status, 0) << recover.err;
    for (std::size_t v = 0; v < 2; ++v) {
      // A key the listing did not give reads as 0 here, which is no layout's number, so a missing
      // partition or file fails too.
      EXPECT_EQ(partitionOf[disk->Offset(v)], layout.numbers[v]);
      EXPECT_EQ(partitionOf[file(v)], layout.numbers[v]);
      EXPECT_EQ(test::Slurp(out / number(v) / (labels[v] + ".txt")), "in " + labels[v] + "\n");
    }
    const ToolRun bodyfile = RunTool({"ls", image, "--complete", "--format", "bodyfile"}, scratch);
    const ToolRun dfxml = RunTool({"ls", image, "--complete", "--format", "dfxml"}, scratch);
    for (std::size_t v = 0; v < 2; ++v) {
      EXPECT_NE(bodyfile.out.find("|/" + number(v) + file(v) + "|"), std::string::npos)
          << bodyfile.out;
      EXPECT_NE(dfxml.out.find("<refsdig:partition>" + number(v) + "</refsdig:partition>"),
                std::string::npos);
    }
    const std::string recovered = test::Slurp(out / "recovered.jsonl");
    EXPECT_NE(recovered.find(R"("partition":)" + number(0) + R"(,"id":)"), std::string::npos);

    const fs::path saved = scratch / "saved.scan";
    ASSERT_EQ(RunTool({"scan", image, "--save", saved.string()}, scratch).status, 0);
    const ToolRun info = RunTool({"info", image}, scratch);
    EXPECT_NE(info.out.find("Partitions      numbered as the MBR numbers its entries"),
              std::string::npos)
        << info.out;
    // Each volume by its number, and as -o reads it alone.
    for (std::size_t v = 0; v < 2; ++v) {
      SCOPED_TRACE(labels[v]);
      const bool inTable = v == 0 || layout.slotOfSecond != 0;
      struct Ask {
        std::vector<std::string> args;
        std::string says;  // in stdout
      };
      // Commands given a number must find the volume, and those given an offset must print its
      // number. A text that holds a number also holds what follows it, a comma or a space, so that
      // 3 can't match the start of 30. The third argument tells the questions apart in failure
      // messages, so every question needs at least three.
      std::vector<Ask> asks = {
          {{"ls", image, "--complete", "--partition", number(v), "--format", "json"},
           R"({"type":"partition","partition":)" + number(v) + ","},
          {{"ls", image, "--scan", saved.string(), "--partition", number(v), "-r"},
           labels[v] + ".txt"},
          {{"ls", image, "-o", disk->Offset(v), "--format", "json"},
           R"({"type":"partition","partition":)" + number(v) + ","},
          {{"stat", image, "-o", disk->Offset(v), file(v)}, "Partition       " + number(v) + " ("},
          {{"versions", image, "-o", disk->Offset(v), file(v), "--format", "json"},
           R"("partition":)" + number(v) + ","},
      };
      // Without --complete the tool goes by the table, so a volume no entry names can't be asked
      // for this way.
      if (inTable) {
        asks.push_back({{"ls", image, "--partition", number(v), "-r"}, labels[v] + ".txt"});
        asks.push_back({{"info", image, "--partition-table-entry", number(v)},
                        "Partition       " + number(v) + "\n"});
      }
      for (const Ask& ask : asks) {
        const ToolRun run = RunTool(ask.args, scratch);
        EXPECT_EQ(run.status, 0) << ask.args.front() << " " << ask.args[2] << ": " << run.err;
        EXPECT_NE(run.out.find(ask.says), std::string::npos)
            << ask.args.front() << " " << ask.args[2] << ": " << run.out;
      }
      // A number without --complete that is not the volume's own.
      const ToolRun other =
          RunTool({"ls", image, "-o", disk->Offset(v), "--partition", number(1 - v)}, scratch);
      // With -o naming one volume and --partition the other's number, the tool refuses and says
      // which number the volume at that offset has. For v = 0 in the first layout, 2 is asked for
      // and the answer names 3.
      EXPECT_EQ(other.status, 1);
      EXPECT_NE(other.err.find("is partition " + number(v)), std::string::npos) << other.err;
    }
    // No entry 1 any more: the number is no one's.
    const ToolRun noOne = RunTool({"ls", image, "--complete", "--partition", "1"}, scratch);
    EXPECT_EQ(noOne.status, 1);
    EXPECT_NE(noOne.err.find("there is no partition 1: the search found 2, numbered"),
              std::string::npos)
        << noOne.err;
  }
}

TEST(PartitionNumbers, TheEntryThatBeginsThereElseOnFromTheTable) {
  PartitionTable table;
  table.kind = "MBR";
  table.sectorSize = 512;
  const auto entry = [](int number, std::uint64_t first, bool extended = false) {
    TableEntry e;
    e.number = number;
    e.firstSector = first;
    e.extended = extended;
    return e;
  };
  // Entry 2 at sector 2048, extended 3 at 40000 holding logical 5 at 40063.
  table.entries = {entry(2, 2048), entry(3, 40000, true), entry(5, 40063)};
  // Starts are in bytes and entries in sectors of 512, so entry 2 at sector 2048 matches byte
  // 1048576.
  constexpr std::uint64_t kAt2048 = 2048 * 512;
  constexpr std::uint64_t kAt40000 = 40000 * 512;
  constexpr std::uint64_t kAt40063 = 40063 * 512;
  struct Case {
    const char* name;
    bool withTable;
    std::vector<std::uint64_t> startBytes;  // in the order a search ranked them
    std::vector<int> numbers;
  };
  // With a table, a start takes the number of the entry that begins there, once; the others count
  // on from the largest entry number, 5. For 0, 2048 * 512 and 7 that gives 6, then 2 from the
  // table, then 7. The start of an extended entry counts as unnamed, because that entry holds
  // other partitions and is no volume itself.
  const Case cases[] = {
      {"no table: the ranking", false, {kAt40063, kAt2048, 0}, {1, 2, 3}},
      {"entries, in any rank", true, {kAt40063, kAt2048}, {5, 2}},
      {"one no entry names: after the largest", true, {0, kAt2048, 7}, {6, 2, 7}},
      {"where an extended entry begins: no entry's", true, {kAt40000}, {6}},
      {"two at one entry's start: the first ranked takes it", true, {kAt2048, kAt2048}, {2, 6}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PartitionNumbers(c.withTable ? std::optional(table) : std::nullopt, c.startBytes),
              c.numbers)
        << c.name;
  EXPECT_EQ(NoSuchPartition(4, {2, 5, 6}),
            "there is no partition 4: the search found 3, numbered 2, 5 and 6");
  // Long lists are cut after 16 numbers: of 40, the remaining 24 are only counted.
  std::vector<int> many(40);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<int>(i) + 1;
  EXPECT_NE(NoSuchPartition(99, many).find("15, 16 and 24 more"), std::string::npos)
      << NoSuchPartition(99, many);
}
}  // namespace
}  // namespace refsdig::host
