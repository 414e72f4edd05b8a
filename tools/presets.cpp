// The ready-made disks: `demo`, a small disk that shows every kind of thing a
// recovery meets, and `bench`, a disk of any number of files for timing.
#include <cstdio>

#include "tools/content_stream.h"
#include "tools/ondisk_layout.h"
#include "tools/presets.h"

namespace refsdig::mkimage {

namespace {

constexpr std::uint8_t kHiddenSystemDirectory = 0x16;
constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB;

FileDescription Text(std::string name, std::string content) {
  FileDescription f;
  f.name = std::move(name);
  f.content = std::move(content);
  return f;
}

FileDescription Sized(std::string name, std::uint64_t size, std::uint32_t fragments = 1) {
  FileDescription f;
  f.name = std::move(name);
  f.size = size;
  f.fragments = fragments;
  return f;
}

FileDescription Deleted(FileDescription f) {
  f.state = ItemState::kDeletedInSlack;
  return f;
}

DirectoryDescription Dir(std::string name) {
  DirectoryDescription d;
  d.name = std::move(name);
  return d;
}

std::string Numbered(const char* pattern, unsigned n) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, n);
  return text;
}

FileVersionDescription Older(std::optional<std::uint64_t> size, VersionRewrite rewrite) {
  FileVersionDescription v;
  v.size = size;
  v.rewrite = rewrite;
  return v;
}

FileVersionDescription Renamed(std::string name) {
  FileVersionDescription v;
  v.name = std::move(name);
  return v;
}

VolumeDescription DataVolume() {
  VolumeDescription v;
  v.first_sector = 2048;
  v.sector_count = 128 * kMiB / 512;
  v.label = "Data";
  DirectoryDescription& root = v.root;

  DirectoryDescription recycle = Dir("$RECYCLE.BIN");
  recycle.attributes = kHiddenSystemDirectory;
  DirectoryDescription sid = Dir("S-1-5-21-3623811015-3361044348-30300820-1013");
  sid.files = {Sized("$RA1B2C3.docx", 23 * kKiB),
               Text("$IA1B2C3.docx", "C:\\Users\\ann\\Documents\\plan.docx")};
  recycle.directories.push_back(std::move(sid));
  root.directories.push_back(std::move(recycle));

  DirectoryDescription svi = Dir("System Volume Information");
  svi.attributes = kHiddenSystemDirectory;
  svi.files = {Sized("tracking.log", 20 * kKiB)};
  root.directories.push_back(std::move(svi));

  DirectoryDescription docs = Dir("Documents");
  // Saved three times: once by a program that writes a new file (the first
  // draft stays whole on disk), then over the same blocks.
  FileDescription letter = Sized("letter.odt", 31 * kKiB);
  letter.history = {Older(24 * kKiB, VersionRewrite::kNewBlocks),
                    Older(28 * kKiB, VersionRewrite::kInPlace)};
  docs.files = {Text("notes.txt", "Buy milk.\nCall the plumber about the boiler.\n"), letter,
                Sized("R\xC3\xA9sum\xC3\xA9.pdf", 88 * kKiB),
                Deleted(Text("old draft.txt", "A draft nobody wanted to keep.\n")),
                Deleted(Sized("budget 2019.xlsx", 45 * kKiB))};
  DirectoryDescription reports = Dir("Reports");
  reports.files = {Sized("summary.xlsx", 64 * kKiB)};
  DirectoryDescription year = Dir("2023");
  year.files = {Sized("Q1 report.docx", 40000), Sized("Q2 report.docx", 52000, 3),
                Sized("Q3 report.docx", 47000, 2)};
  reports.directories.push_back(std::move(year));
  docs.directories.push_back(std::move(reports));
  StaleCopyDescription docs_before;
  docs_before.files = {Text("draft v1.txt", "First attempt.\n"),
                       Sized("scan 0001.pdf", 120 * kKiB)};
  docs.stale_copies.push_back(std::move(docs_before));
  root.directories.push_back(std::move(docs));

  // Enough photos for a directory of several leaves under an index root.
  DirectoryDescription photos = Dir("Photos");
  photos.branch_form = BranchForm::kLargestChildKey;
  for (unsigned i = 1; i <= 40; ++i)
    photos.files.push_back(
        Sized(Numbered("IMG_%04u.jpg", i), (20 + 7 * i) * kKiB, i % 5 == 0 ? 3 : 1));
  photos.files.push_back(Deleted(Sized("IMG_0041.jpg", 150 * kKiB, 2)));
  photos.files.push_back(Deleted(Sized("IMG_0042.jpg", 90 * kKiB)));
  FileDescription reused = Sized("IMG_0043.jpg", 60 * kKiB);
  reused.reuses_blocks_of = "/Photos/IMG_0042.jpg";
  photos.files.push_back(std::move(reused));
  root.directories.push_back(std::move(photos));

  DirectoryDescription music = Dir("Music");
  FileDescription song = Sized("\xF0\x9F\x8E\xB5 song.flac", 3 * kMiB, 20);
  music.files = {song};
  root.directories.push_back(std::move(music));

  DirectoryDescription video = Dir("Video");
  FileDescription movie = Sized("holiday.mkv", 6 * kMiB, 40);
  movie.extent_form = ExtentForm::kTwoLevelChildBlocks;
  FileDescription clip = Sized("clip.mp4", 700 * kKiB, 5);
  clip.extent_form = ExtentForm::kBackToBackLeaf;
  video.files = {movie, clip, Sized("empty.txt", 0)};
  root.directories.push_back(std::move(video));

  DirectoryDescription japanese = Dir("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E");
  japanese.files = {Text("\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88.txt",
                         "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\n")};
  root.directories.push_back(std::move(japanese));

  // A deep path: Projects/refsdig/src/a/b/c/d/e/main.cpp.
  DirectoryDescription projects = Dir("Projects");
  DirectoryDescription* at = &projects.directories.emplace_back(Dir("refsdig"));
  for (const char* name : {"src", "a", "b", "c", "d", "e"})
    at = &at->directories.emplace_back(Dir(name));
  at->files = {Text("main.cpp", "int main() { return 0; }\n")};
  root.directories.push_back(std::move(projects));

  // Deleted directories: one found through the object table's free space,
  // one only as a table block nothing refers to.
  DirectoryDescription old = Dir("Old Projects");
  old.state = ItemState::kDeletedInSlack;
  old.metadata_in_parent_slack = true;
  old.files = {Sized("design.pdf", 210 * kKiB, 2), Text("todo.txt", "finish the thing\n")};
  DirectoryDescription old_sub = Dir("prototype");
  old_sub.files = {Sized("proto.bin", 33 * kKiB)};
  old.directories.push_back(std::move(old_sub));
  root.directories.push_back(std::move(old));

  DirectoryDescription temp = Dir("Temp");
  temp.state = ItemState::kStaleCopyOnly;
  temp.files = {Sized("~$cache.tmp", 12 * kKiB), Text("install.log", "installed 3 packages\n")};
  root.directories.push_back(std::move(temp));

  root.files = {Text("readme.txt", "This disk was made by refsdig-mkimage --preset demo.\n"),
                Deleted(Sized("setup.exe", 300 * kKiB, 4))};
  return v;
}

VolumeDescription BackupVolume(std::uint64_t first_sector) {
  VolumeDescription v;
  v.first_sector = first_sector;
  v.sector_count = 64 * kMiB / 512;
  v.label = "Backup";
  v.noise_blocks = 8;
  // Object ids in the first half of its object-table keys, not the second as
  // on the first volume: a reader must find the tables by the entries'
  // references either way.
  v.object_key_form = ObjectKeyForm::kIdInLowHalf;
  DirectoryDescription& root = v.root;

  // A deleted recycle bin, reached through the object table's free space.
  DirectoryDescription recycle = Dir("$RECYCLE.BIN");
  recycle.attributes = kHiddenSystemDirectory;
  recycle.state = ItemState::kDeletedInSlack;
  recycle.files = {Sized("$R000001.zip", 80 * kKiB)};
  root.directories.push_back(std::move(recycle));

  DirectoryDescription archive = Dir("Archive");
  for (unsigned i = 1; i <= 20; ++i)
    archive.files.push_back(
        Sized(Numbered("backup-%02u.tar", i), (100 + 13 * i) * kKiB, i % 4 == 0 ? 4 : 1));
  archive.files.push_back(Deleted(Sized("backup-00.tar", 90 * kKiB)));
  StaleCopyDescription before;
  before.files = {Sized("backup-old.tar", 70 * kKiB)};
  before.with_live_entries = false;
  archive.stale_copies.push_back(std::move(before));
  root.directories.push_back(std::move(archive));
  root.files = {Text("backup.cfg", "keep=20\n")};
  return v;
}

// Files with every kind of history, beside files with none.
VolumeDescription HistoryVolume() {
  VolumeDescription v;
  v.first_sector = 2048;
  v.sector_count = 64 * kMiB / 512;
  v.label = "History";
  DirectoryDescription& root = v.root;

  DirectoryDescription docs = Dir("Documents");
  // Saved as a draft, grown into new blocks under another name by an
  // editor that writes a new file, renamed, then rewritten in place: three
  // names of one file.
  FileDescription report = Sized("report.docx", 48 * kKiB);
  report.history = {Older(20 * kKiB, VersionRewrite::kNewBlocks), Renamed("report draft.docx"),
                    Older(36 * kKiB, VersionRewrite::kInPlace)};
  report.history[0].name = "draft.docx";
  FileDescription notes = Text("notes.txt", "Buy milk.\nCall the plumber.\nPay the rent.\n");
  FileVersionDescription shorter;
  shorter.content = "Call the bank.\n";
  shorter.rewrite = VersionRewrite::kInPlace;
  notes.history = {shorter};
  // Only its attributes and times changed: one set of data for both versions.
  FileDescription ledger = Sized("ledger.xlsx", 30 * kKiB);
  FileVersionDescription read_only;
  read_only.attributes = 0x21;
  ledger.history = {read_only};
  docs.files = {report, notes, ledger, Sized("unchanged.pdf", 70 * kKiB)};
  root.directories.push_back(std::move(docs));

  // A save-as-new-file program over a big, fragmented photo: the older data
  // stays whole; a later file took over the blocks of the oldest.
  DirectoryDescription photos = Dir("Photos");
  FileDescription photo = Sized("holiday.jpg", 400 * kKiB, 3);
  FileVersionDescription original = Older(300 * kKiB, VersionRewrite::kNewBlocks);
  original.fragments = 20;  // more runs than the record holds: child extent blocks
  original.reused_by = "/Photos/later.jpg";
  photo.history = {original, Older(350 * kKiB, VersionRewrite::kNewBlocks)};
  photos.files = {photo, Sized("later.jpg", 320 * kKiB)};
  root.directories.push_back(std::move(photos));

  // A log rewritten many times, in a directory of several leaves.
  DirectoryDescription logs = Dir("Logs");
  for (unsigned i = 1; i <= 40; ++i)
    logs.files.push_back(Sized(Numbered("day-%02u.log", i), 3000 + 100 * i));
  FileDescription log = Sized("service.log", 9 * kKiB);
  for (unsigned i = 1; i <= 6; ++i)
    log.history.push_back(Older(i * kKiB, VersionRewrite::kNewBlocks));
  logs.files.push_back(std::move(log));
  root.directories.push_back(std::move(logs));

  root.files = {Text("readme.txt", "This disk was made by refsdig-mkimage --preset history.\n")};
  return v;
}

}  // namespace

DiskDescription HistoryPreset(std::uint64_t seed, PartitionTable table) {
  DiskDescription disk;
  disk.seed = seed;
  disk.partition_table = table;
  disk.volumes.push_back(HistoryVolume());
  disk.sector_count = disk.volumes.back().first_sector + disk.volumes.back().sector_count + 2048;
  return disk;
}

DiskDescription DemoPreset(std::uint64_t seed, PartitionTable table) {
  DiskDescription disk;
  disk.seed = seed;
  disk.partition_table =
      table;  // the 2048 sectors before the first volume and after the last hold any
  disk.volumes.push_back(DataVolume());
  const VolumeDescription& first = disk.volumes.front();
  const std::uint64_t gap = 2048;  // noise between the volumes
  disk.noise.push_back({first.first_sector + first.sector_count, gap, NoiseKind::kPlausibleBlocks});
  disk.volumes.push_back(BackupVolume(first.first_sector + first.sector_count + gap));
  disk.sector_count = disk.volumes.back().first_sector + disk.volumes.back().sector_count + 2048;
  return disk;
}

DiskDescription BenchPreset(std::uint64_t files, std::uint64_t disk_bytes, std::uint64_t seed,
                            std::uint32_t sector_size, PartitionTable table,
                            MetadataLayout metadata_layout) {
  using layout::kBlockSize;
  constexpr std::uint64_t kFilesPerDirectory = 1000;
  constexpr std::uint64_t kDirectoriesPerGroup = 100;
  constexpr std::uint64_t kLargeEvery = 1000;
  constexpr std::uint64_t kLargeSize = 256 * kKiB;
  constexpr std::uint32_t kLargeFragments = 4;
  constexpr std::uint64_t kSmallMax = 4096;

  DiskDescription disk;
  disk.seed = seed;
  disk.sector_size = sector_size;
  disk.partition_table = table;
  VolumeDescription& v = disk.volumes.emplace_back();
  v.first_sector = kMiB / sector_size;
  v.label = "Bench";
  v.metadata_layout = metadata_layout;

  std::uint64_t data_blocks = 0;
  DirectoryDescription* group = nullptr;
  DirectoryDescription* dir = nullptr;
  for (std::uint64_t i = 0; i < files; ++i) {
    if (i % kFilesPerDirectory == 0) {
      const std::uint64_t d = i / kFilesPerDirectory;
      if (d % kDirectoriesPerGroup == 0)
        group = &v.root.directories.emplace_back(
            Dir(Numbered("g%03u", static_cast<unsigned>(d / kDirectoriesPerGroup))));
      dir = &group->directories.emplace_back(Dir(Numbered("d%05u", static_cast<unsigned>(d))));
      dir->files.reserve(kFilesPerDirectory);
      // Alternate the two branch forms over the directories.
      dir->branch_form = d % 2 ? BranchForm::kLargestChildKey : BranchForm::kBlockReferenceKey;
    }
    FileDescription& f = dir->files.emplace_back();
    f.name = Numbered("file%07u.dat", static_cast<unsigned>(i));
    if (i % kLargeEvery == kLargeEvery - 1) {
      f.size = kLargeSize;
      f.fragments = kLargeFragments;
      data_blocks += kLargeSize / kBlockSize + kLargeFragments;
    } else {
      f.size = 1 + Mix64(seed ^ i) % kSmallMax;
      data_blocks += 1;
    }
  }
  // About a dozen file entries fill a leaf; add the directories' own blocks
  // and the fixed tables.
  const std::uint64_t directories = (files + kFilesPerDirectory - 1) / kFilesPerDirectory;
  const std::uint64_t metadata_blocks = files / 12 + 4 * directories + files / 250 + 256;
  // Scattered bands leave part of their blocks to data that may not fit
  // them, as the last band of each table is seldom full.
  const std::uint64_t gaps = metadata_layout == MetadataLayout::kScattered
                                 ? metadata_blocks / 8 + directories * 32 + 2048
                                 : 0;
  const std::uint64_t needed =
      (layout::kFirstFreeBlock + metadata_blocks + data_blocks + gaps + 64) * kBlockSize;
  // A GPT keeps its backup in the disk's last sectors: leave a mebibyte there.
  const std::uint64_t tail = table == PartitionTable::kGpt ? kMiB : 0;
  const std::uint64_t volume_bytes = disk_bytes > kMiB + tail ? disk_bytes - kMiB - tail : needed;
  v.sector_count = volume_bytes / sector_size;
  disk.sector_count = (kMiB + volume_bytes + tail) / sector_size;
  return disk;
}

}  // namespace refsdig::mkimage
