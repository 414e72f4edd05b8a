// A scan to be saved keeps a journal beside its file as it goes; cut short
// by a stop, a SIGKILL or a full disk, `scan --resume` goes on from it,
// reads none of the ranges it holds again, and saves what an uninterrupted
// scan saves, byte for byte. A journal that is not of this scan is refused.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "host/session/complete_run.h"
#include "host/session/scan_journal.h"
#include "tests/host/tool_runner.h"
#include "tests/host/writer_disk.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
namespace mk = refsdig::mkimage;
using test::ToolRun;

using Bytes = std::vector<std::uint8_t>;
using Read = std::pair<std::uint64_t, std::uint64_t>;  // offset, length

Bytes ReadBytes(const fs::path& path) {
  const std::string text = test::Slurp(path);
  return {text.begin(), text.end()};
}

std::set<Read> ReadsIn(const fs::path& log) {
  std::set<Read> reads;
  std::istringstream in(test::Slurp(log));
  for (std::uint64_t offset = 0, length = 0; in >> offset >> length;)
    reads.insert({offset, length});
  return reads;
}

JournalReader ReaderOf(const Bytes& bytes) {
  return JournalReader(
      [&bytes](std::uint64_t offset, std::span<std::uint8_t> out) {
        if (offset > bytes.size() || out.size() > bytes.size() - offset) return false;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
        return true;
      },
      bytes.size());
}

// The whole records of a journal's bytes, and where each begins.
struct Records {
  std::vector<JournalFeed> feeds;
  std::vector<std::uint64_t> starts;
  std::uint64_t goodBytes = 0;
  bool refused = false;
};
Records RecordsOf(const Bytes& bytes) {
  Records records;
  JournalReader reader = ReaderOf(bytes);
  std::string problem;
  if (!reader.ReadShape(problem)) {
    records.refused = true;
    return records;
  }
  JournalFeed feed;
  for (;;) {
    const std::uint64_t start = reader.GoodBytes();
    const JournalReader::Next next = reader.ReadFeed(feed, problem);
    if (next != JournalReader::Next::kFeed) {
      records.refused = next == JournalReader::Next::kRefused;
      break;
    }
    records.feeds.push_back(feed);
    records.starts.push_back(start);
  }
  records.goodBytes = reader.GoodBytes();
  return records;
}

class ResumedScanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    disk_ = test::WriteDisk(mk::DemoPreset()).release();
    if (!disk_) return;
    feeds_ = (fs::file_size(disk_->image) + kFeedBytes - 1) / kFeedBytes;
    const fs::path saved = disk_->dir / "whole.scan";
    const ToolRun run =
        test::RunTool({"scan", disk_->Image(), "--save", saved.string(), "-q"}, disk_->dir.Path());
    if (run.status != 0) ADD_FAILURE() << run.err;
    whole_ = new Bytes(ReadBytes(saved));
    wholeOut_ = new std::string(run.out);
    // What a resumed scan reads when no range is left to scan: the image's
    // stamp, its partition table and the walks of the partitions' live
    // metadata that tell live items from deleted ones.
    const fs::path all = disk_->dir / "all.scan";
    test::RunWithSeams({"--stop-after-steps", std::to_string(feeds_)},
                       {"scan", disk_->Image(), "--save", all.string(), "-q"}, disk_->dir.Path());
    const fs::path log = disk_->dir / "all.reads";
    const ToolRun resumed = test::RunWithSeams(
        {"--log-reads", log.string(), "--live-walk", "after"},
        {"scan", disk_->Image(), "--resume", all.string(), "-q"}, disk_->dir.Path());
    // Checked by the test that compares with it: a failure here would only
    // skip the suite.
    allReplayed_ = new ToolRun(resumed);
    allReplayedSaved_ = new Bytes(ReadBytes(all));
    withoutScan_ = new std::set<Read>(ReadsIn(log));
  }
  static void TearDownTestSuite() {
    delete disk_;
    delete whole_;
    delete wholeOut_;
    delete withoutScan_;
    delete allReplayed_;
    delete allReplayedSaved_;
    disk_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(disk_ && whole_ && !whole_->empty() && feeds_ > 20); }

  ToolRun Resume(const fs::path& scan, const fs::path& log,
                 const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"scan", disk_->Image(), "--resume", scan.string(), "-q"};
    args.insert(args.end(), more.begin(), more.end());
    return test::RunWithSeams({"--log-reads", log.string(), "--live-walk", "after"}, args,
                              scratch_.Path());
  }

  static test::WriterDisk* disk_;
  static std::uint64_t feeds_;
  static Bytes* whole_;
  static std::string* wholeOut_;
  static std::set<Read>* withoutScan_;
  static ToolRun* allReplayed_;
  static Bytes* allReplayedSaved_;
  test::TempDir scratch_;
};

test::WriterDisk* ResumedScanTest::disk_ = nullptr;
std::uint64_t ResumedScanTest::feeds_ = 0;
Bytes* ResumedScanTest::whole_ = nullptr;
std::string* ResumedScanTest::wholeOut_ = nullptr;
std::set<Read>* ResumedScanTest::withoutScan_ = nullptr;
ToolRun* ResumedScanTest::allReplayed_ = nullptr;
Bytes* ResumedScanTest::allReplayedSaved_ = nullptr;

// Stopped at several points, in several ways: the resumed scan saves and
// prints what the uninterrupted one did, and of the ranges done reads only
// what a resume with nothing left to scan reads, while it scans every other.
TEST_F(ResumedScanTest, AResumedScanSavesWhatAnUninterruptedOneSaves) {
  struct Case {
    const char* name;
    std::vector<std::string> seams;
    std::optional<std::uint64_t> fileSizeLimit;
    int status;
    std::optional<std::uint64_t> done;  // ranges the journal keeps; none: not known ahead
    // When set, the journal's last record keeps only this many bytes (less
    // than 0: all but that many), as a kill while it was written leaves it.
    std::optional<std::int64_t> tornAt;
  };
  // The reads the cases are held to are those of a resume that is right.
  EXPECT_EQ(allReplayed_->status, 0) << allReplayed_->err;
  EXPECT_TRUE(*allReplayedSaved_ == *whole_);
  EXPECT_EQ(allReplayed_->out, *wholeOut_);
  const std::uint64_t last = feeds_;
  const std::vector<Case> cases = {
      {"Ctrl-C after the first range", {"--stop-after-steps", "1"}, {}, 130, 1, {}},
      {"Ctrl-C half-way", {"--stop-after-steps", "20"}, {}, 130, 20, {}},
      {"Ctrl-C after the last range",
       {"--stop-after-steps", std::to_string(last)},
       {},
       130,
       last,
       {}},
      {"SIGKILL after range 5", {"--kill-after-steps", "5"}, {}, 128 + SIGKILL, 5, {}},
      {"SIGKILL while writing range 12, most of it written",
       {"--kill-after-steps", "12"},
       {},
       128 + SIGKILL,
       11,
       std::int64_t{-10}},
      {"SIGKILL while writing range 12, its head only",
       {"--kill-after-steps", "12"},
       {},
       128 + SIGKILL,
       11,
       std::int64_t{6}},
      {"a full disk", {}, std::uint64_t{800 * 1024}, 1, {}, {}},
  };
  for (const Case& c : cases) {
    const fs::path scan = scratch_ / (std::string("case.scan"));
    const fs::path journal = ScanJournal::PathFor(scan.string());
    fs::remove(scan);
    fs::remove(journal);
    const std::vector<std::string> args = {"scan", disk_->Image(), "--save", scan.string(), "-q"};
    std::vector<std::string> all = c.seams;
    all.push_back("--");
    all.insert(all.end(), args.begin(), args.end());
    const ToolRun stopped = test::RunProgram(REFSDIG_TEST_DRIVER_PATH, all, scratch_.Path(), {},
                                             {.fileSizeLimit = c.fileSizeLimit});
    EXPECT_EQ(stopped.status, c.status) << c.name << ": " << stopped.err;
    EXPECT_FALSE(fs::exists(scan)) << c.name;
    ASSERT_TRUE(fs::exists(journal)) << c.name;
    if (c.tornAt) {
      const Records records = RecordsOf(ReadBytes(journal));
      ASSERT_FALSE(records.starts.empty()) << c.name;
      const auto start = static_cast<std::int64_t>(records.starts.back());
      const auto end = static_cast<std::int64_t>(records.goodBytes);
      fs::resize_file(
          journal, static_cast<std::uint64_t>(*c.tornAt < 0 ? end + *c.tornAt : start + *c.tornAt));
    }
    const Records kept = RecordsOf(ReadBytes(journal));
    EXPECT_FALSE(kept.refused) << c.name;
    const std::uint64_t done = kept.feeds.size();
    if (c.done) {
      EXPECT_EQ(done, *c.done) << c.name;
    }
    EXPECT_GT(done, 0u) << c.name;
    if (c.fileSizeLimit) {
      EXPECT_NE(stopped.err.find("the scan stopped: " + journal.string() + " could not be written"),
                std::string::npos)
          << c.name << ": " << stopped.err;
    }

    const fs::path log = scratch_ / "reads";
    fs::remove(log);
    const ToolRun resumed = Resume(scan, log);
    EXPECT_EQ(resumed.status, 0) << c.name << ": " << resumed.err;
    EXPECT_EQ(resumed.out, *wholeOut_) << c.name;
    EXPECT_TRUE(ReadBytes(scan) == *whole_) << c.name;
    EXPECT_FALSE(fs::exists(journal)) << c.name;
    EXPECT_EQ(resumed.err.find("cut short") != std::string::npos, c.tornAt.has_value())
        << c.name << ": " << resumed.err;

    const std::uint64_t doneEnd = done * kFeedBytes;
    std::set<std::uint64_t> scannedFeeds;
    for (const Read& read : ReadsIn(log)) {
      if (read.first < doneEnd)
        EXPECT_TRUE(withoutScan_->count(read))
            << c.name << ": read " << read.first << " " << read.second << " of a range done before";
      else
        scannedFeeds.insert(read.first / kFeedBytes);
    }
    for (std::uint64_t feed = done; feed < feeds_; ++feed)
      EXPECT_TRUE(scannedFeeds.count(feed)) << c.name << ": range " << feed << " was not read";
  }
}

// A saved scan that cannot be written at the end leaves the whole journal,
// and the resume saves it reading only what it reads with nothing left to
// scan.
TEST_F(ResumedScanTest, ASaveThatFailsLeavesTheJournalWhole) {
  const fs::path scan = scratch_ / "taken.scan";
  fs::create_directory(scan);  // where the file cannot be renamed into place
  const ToolRun failed =
      test::RunTool({"scan", disk_->Image(), "--save", scan.string(), "-q"}, scratch_.Path());
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("the scan is kept in " + ScanJournal::PathFor(scan.string())),
            std::string::npos)
      << failed.err;
  EXPECT_EQ(RecordsOf(ReadBytes(ScanJournal::PathFor(scan.string()))).feeds.size(), feeds_);
  fs::remove(scan);
  const fs::path log = scratch_ / "reads";
  const ToolRun resumed = Resume(scan, log);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_TRUE(ReadBytes(scan) == *whole_);
  EXPECT_EQ(ReadsIn(log), *withoutScan_);
}

// The reads that failed in a range are kept with it: a resume that reads
// the image without them still saves what the scan over the failing image
// saves, which is not what a scan of the sound image saves.
TEST_F(ResumedScanTest, ReadsThatFailedAreKeptInTheJournal) {
  const std::string bad = std::to_string(9 * (1 << 20)) + ":4096";
  const fs::path failing = scratch_ / "failing.scan";
  const ToolRun whole = test::RunWithSeams(
      {"--fail-reads", bad}, {"scan", disk_->Image(), "--save", failing.string(), "-q"},
      scratch_.Path());
  // A scan that could not read some of the image says so in its status.
  ASSERT_EQ(whole.status, 3) << whole.err;
  const Bytes expected = ReadBytes(failing);
  EXPECT_FALSE(expected == *whole_);

  const fs::path scan = scratch_ / "stopped.scan";
  const ToolRun stopped =
      test::RunWithSeams({"--fail-reads", bad, "--stop-after-steps", "5"},
                         {"scan", disk_->Image(), "--save", scan.string(), "-q"}, scratch_.Path());
  ASSERT_EQ(stopped.status, 130) << stopped.err;
  const Records kept = RecordsOf(ReadBytes(ScanJournal::PathFor(scan.string())));
  ASSERT_EQ(kept.feeds.size(), 5u);
  // The range is scanned with zeros for its 8 unreadable sectors, kept as
  // such.
  ASSERT_EQ(kept.feeds[2].failedReads.size(), 1u);
  EXPECT_EQ(kept.feeds[2].failedReads[0].count, 8u);
  EXPECT_TRUE(kept.feeds[2].accepted);
  const ToolRun resumed = Resume(scan, scratch_ / "reads");
  // It says the range it did not read again as the whole scan said it.
  EXPECT_EQ(resumed.status, 3) << resumed.err;
  EXPECT_NE(resumed.err.find("4096 bytes at byte 9437184"), std::string::npos) << resumed.err;
  EXPECT_TRUE(ReadBytes(scan) == expected);
}

// What the search refused comes out of a resumed scan as it does out of an
// uninterrupted one (the demo disk has no damage): a directory's table
// whose header gives a length the search refuses, stopped before and after
// the range that holds it.
TEST(ResumedScanOfDamage, TheDamageReportComesOutAlike) {
  constexpr std::uint64_t kMiB = 1 << 20;
  mk::DiskDescription spec;
  spec.seed = 7;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  volume.first_sector = 2048;
  volume.sector_count = 40 * kMiB / 512;
  mk::DirectoryDescription& docs = volume.root.directories.emplace_back();
  docs.name = "Docs";
  mk::FileDescription file;
  file.name = "kept.txt";
  file.size = 5000;
  docs.files.push_back(file);
  file.name = "top.txt";
  volume.root.files.push_back(file);
  mk::DirectoryDescription& other = volume.root.directories.emplace_back();
  other.name = "Other";
  file.name = "inside.txt";
  other.files.push_back(file);
  spec.sector_count = 48 * kMiB / 512;
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(spec);
  ASSERT_TRUE(disk);
  const mk::ManifestVolume& written = disk->manifest.volumes.at(0);
  const mk::ManifestItem* item = mk::FindItem(written, "/Docs");
  ASSERT_NE(item, nullptr);
  std::uint64_t table = 0;
  for (const mk::ManifestTable& t : written.tables)
    if (t.object_id == item->object_id) table = t.root_block;
  ASSERT_NE(table, 0u);
  {
    // The table header's length, 48 bytes into the block: 40 is too short.
    constexpr std::uint64_t kTableLengthAt = 48;
    const std::uint32_t refused = 40;
    std::fstream image(disk->image, std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(static_cast<std::streamoff>(disk->VolumeByte(0) + table * test::kWriterBlock +
                                            kTableLengthAt));
    image.write(reinterpret_cast<const char*>(&refused), sizeof refused);
    ASSERT_TRUE(image);
  }
  const fs::path whole = disk->dir / "whole.scan";
  const ToolRun saved =
      test::RunTool({"scan", disk->Image(), "--save", whole.string(), "-q"}, disk->dir.Path());
  ASSERT_EQ(saved.status, 0) << saved.err;
  const ToolRun damage = test::RunTool(
      {"ls", disk->Image(), "--scan", whole.string(), "--damage", "-q"}, disk->dir.Path());
  EXPECT_EQ(damage.out.find("# damage: none"), std::string::npos) << damage.out;
  for (const char* steps : {"1", "4", "11"}) {
    const fs::path scan = disk->dir / "stopped.scan";
    fs::remove(scan);
    const ToolRun stopped = test::RunWithSeams(
        {"--stop-after-steps", steps}, {"scan", disk->Image(), "--save", scan.string(), "-q"},
        disk->dir.Path());
    EXPECT_EQ(stopped.status, 130) << steps << ": " << stopped.err;
    const ToolRun resumed =
        test::RunTool({"scan", disk->Image(), "--resume", scan.string(), "-q"}, disk->dir.Path());
    EXPECT_EQ(resumed.status, 0) << steps << ": " << resumed.err;
    EXPECT_TRUE(ReadBytes(scan) == ReadBytes(whole)) << steps;
  }
}

// A scan that meets a boot sector of 4096-byte sectors begins again in
// them; its journal is that pass's, and a resume does not run the first
// pass again.
TEST(ResumedScanInOtherSectors, GoesOnInTheSectorsTheScanBeganAgainIn) {
  constexpr std::uint64_t kMiB = 1 << 20;
  mk::DiskDescription spec;
  spec.seed = 3;
  spec.sector_size = 4096;
  mk::VolumeDescription& volume = spec.volumes.emplace_back();
  volume.first_sector = kMiB / 4096;
  volume.sector_count = 40 * kMiB / 4096;
  mk::DirectoryDescription& docs = volume.root.directories.emplace_back();
  docs.name = "Docs";
  mk::FileDescription file;
  file.name = "kept.txt";
  file.size = 30000;
  docs.files.push_back(file);
  spec.sector_count = 44 * kMiB / 4096;
  const std::unique_ptr<test::WriterDisk> disk = test::WriteDisk(spec);
  ASSERT_TRUE(disk);
  const fs::path whole = disk->dir / "whole.scan";
  const ToolRun saved =
      test::RunTool({"scan", disk->Image(), "--save", whole.string(), "-q"}, disk->dir.Path());
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_NE(saved.out.find("sectors of 4096 bytes"), std::string::npos) << saved.out;
  const fs::path scan = disk->dir / "stopped.scan";
  const ToolRun stopped =
      test::RunWithSeams({"--stop-after-steps", "3"},
                         {"scan", disk->Image(), "--save", scan.string(), "-q"}, disk->dir.Path());
  ASSERT_EQ(stopped.status, 130) << stopped.err;
  const Bytes journal = ReadBytes(ScanJournal::PathFor(scan.string()));
  JournalReader reader = ReaderOf(journal);
  std::string problem;
  const std::optional<JournalShape> shape = reader.ReadShape(problem);
  ASSERT_TRUE(shape) << problem;
  EXPECT_EQ(shape->beganWith, 512u);
  EXPECT_EQ(shape->sectorSize, 4096u);
  EXPECT_TRUE(shape->restartedBy.has_value());
  EXPECT_EQ(RecordsOf(journal).feeds.size(), 3u);
  const fs::path log = disk->dir / "reads";
  const ToolRun resumed = test::RunWithSeams(
      {"--log-reads", log.string()}, {"scan", disk->Image(), "--resume", scan.string(), "-q"},
      disk->dir.Path());
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, saved.out);
  EXPECT_TRUE(ReadBytes(scan) == ReadBytes(whole));
  // No range is scanned twice: the first pass is not run again.
  std::uint64_t fromStart = 0;
  for (const Read& read : ReadsIn(log))
    if (read.first >= kMiB && read.first < 3 * kFeedBytes && read.second == kMiB) ++fromStart;
  EXPECT_EQ(fromStart, 0u);
}

// Each is refused before anything is scanned, with its reason, and the
// journal is left as it was.
TEST_F(ResumedScanTest, AJournalOfAnotherScanIsRefused) {
  const fs::path scan = scratch_ / "stopped.scan";
  const fs::path journal = ScanJournal::PathFor(scan.string());
  const ToolRun stopped =
      test::RunWithSeams({"--stop-after-steps", "3"},
                         {"scan", disk_->Image(), "--save", scan.string(), "-q"}, scratch_.Path());
  ASSERT_EQ(stopped.status, 130) << stopped.err;
  const Bytes good = ReadBytes(journal);
  JournalReader reader = ReaderOf(good);
  std::string problem;
  const std::optional<JournalShape> shape = reader.ReadShape(problem);
  ASSERT_TRUE(shape) << problem;
  const std::size_t header = EncodeJournalShape(*shape).size();

  // A journal of a copy of the image that differs in its first MiB.
  const fs::path copy = scratch_ / "copy.img";
  fs::copy_file(disk_->image, copy);
  {
    std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('\x5a');
  }
  const fs::path other = scratch_ / "other.scan";
  test::RunWithSeams({"--stop-after-steps", "2"},
                     {"scan", copy.string(), "--save", other.string(), "-q"}, scratch_.Path());
  const Bytes foreign = ReadBytes(ScanJournal::PathFor(other.string()));

  // The header alone: its records would be refused first, as not of it.
  const auto withShape = [&](std::function<void(JournalShape&)> change) {
    JournalShape changed = *shape;
    change(changed);
    const std::string bytes = EncodeJournalShape(changed);
    return Bytes(bytes.begin(), bytes.end());
  };
  const auto withRecord = [&](JournalFeed feed) {
    const std::string record = EncodeJournalFeed(feed);
    Bytes journalBytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(header));
    journalBytes.insert(journalBytes.end(), record.begin(), record.end());
    return journalBytes;
  };
  struct Case {
    const char* name;
    std::optional<Bytes> journal;  // none: no journal at all
    std::vector<std::string> more;
    std::string said;
  };
  Bytes flipped = good;
  flipped[20] ^= 1;
  const std::vector<Case> cases = {
      {"no journal", std::nullopt, {}, "there is no stopped scan to resume: " + journal.string()},
      {"of another image", foreign, {}, "was made from another image"},
      {"in other sectors",
       good,
       {"-b", "4096"},
       "was made by a scan in sectors of 512 bytes, and this one reads sectors of 4096"},
      {"fed in other ranges",
       withShape([](JournalShape& s) { s.sectorsPerFeed /= 2; }),
       {},
       "was made by a scan fed 4096 sectors at a time, and this refsdig feeds 8192"},
      {"its header changed", flipped, {}, "is damaged: the checksum of its header"},
      {"its header cut", Bytes(good.begin(), good.begin() + 40), {}, "is cut short"},
      {"empty", Bytes{}, {}, "is empty"},
      {"no journal at all", Bytes(200, 0x41), {}, "is not a scan journal"},
      {"a range out of order",
       withRecord(JournalFeed{8192, true, std::nullopt, {}, {}}),
       {},
       "holds a record no scan journal holds"},
      {"kept bytes outside the range",
       withRecord(JournalFeed{0, true, std::nullopt, {}, {{kFeedBytes, Bytes(512, 1)}}}),
       {},
       "holds a record no scan journal holds"},
  };
  for (const Case& c : cases) {
    fs::remove(journal);
    if (c.journal) test::WriteFile(journal, *c.journal);
    const ToolRun run = Resume(scan, scratch_ / "reads", c.more);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_TRUE(run.out.empty()) << c.name << ": " << run.out;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << c.name << ": " << run.err;
    EXPECT_FALSE(fs::exists(scan)) << c.name;
    if (c.journal) {
      EXPECT_TRUE(ReadBytes(journal) == *c.journal) << c.name;
    }
  }

  // A scan to be saved where a stopped one left its journal goes on from
  // nothing only when told to.
  test::WriteFile(journal, good);
  const ToolRun again =
      test::RunTool({"scan", disk_->Image(), "--save", scan.string(), "-q"}, scratch_.Path());
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find(journal.string() + " holds a stopped scan: `refsdig scan " +
                           disk_->Image() + " --resume " + scan.string() + "`"),
            std::string::npos)
      << again.err;
  EXPECT_TRUE(ReadBytes(journal) == good);
}

// Cut anywhere after its header, a journal reads as the whole records
// before the cut, each as it was written; a record changed reads as the
// end. Neither is ever refused: both are what a write cut short leaves.
TEST(ScanJournalForm, ACutOrChangedRecordEndsTheJournal) {
  JournalShape shape;
  shape.stamp.size = 1 << 20;
  shape.stamp.first[0] = 7;
  shape.beganWith = shape.sectorSize = 512;
  shape.sectorsPerFeed = 8;
  const std::vector<JournalFeed> feeds = {
      {0, true, std::nullopt, {}, {{0, Bytes(512, 1)}, {2048, Bytes(1024, 2)}}},
      {8, false, ImageDevice::SeenBootSector{4096, 512}, {{10, 4}}, {}},
      {16, true, ImageDevice::SeenBootSector{4096, 512}, {}, {{8192, Bytes(4096, 3)}}},
  };
  std::string text = EncodeJournalShape(shape);
  std::vector<std::uint64_t> ends;
  for (const JournalFeed& feed : feeds) {
    text += EncodeJournalFeed(feed);
    ends.push_back(text.size());
  }
  const Bytes whole(text.begin(), text.end());
  const std::uint64_t header = EncodeJournalShape(shape).size();
  for (std::uint64_t size = header; size <= whole.size(); ++size) {
    const Records records = RecordsOf(Bytes(whole.begin(), whole.begin() + size));
    const auto wholeRecords =
        static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), size) - ends.begin());
    ASSERT_FALSE(records.refused) << size;
    ASSERT_EQ(records.feeds.size(), wholeRecords) << size;
    EXPECT_EQ(records.goodBytes, wholeRecords == 0 ? header : ends[wholeRecords - 1]) << size;
  }
  const Records all = RecordsOf(whole);
  ASSERT_EQ(all.feeds.size(), feeds.size());
  for (std::size_t i = 0; i < feeds.size(); ++i) {
    EXPECT_EQ(all.feeds[i].firstSector, feeds[i].firstSector);
    EXPECT_EQ(all.feeds[i].accepted, feeds[i].accepted);
    EXPECT_EQ(all.feeds[i].firstBootSector.has_value(), feeds[i].firstBootSector.has_value());
    EXPECT_EQ(all.feeds[i].failedReads, feeds[i].failedReads);
    EXPECT_EQ(all.feeds[i].kept, feeds[i].kept);
  }
  Bytes changed = whole;
  changed[ends[0] + 30] ^= 1;
  const Records afterChange = RecordsOf(changed);
  EXPECT_FALSE(afterChange.refused);
  EXPECT_EQ(afterChange.feeds.size(), 1u);
  EXPECT_EQ(afterChange.goodBytes, ends[0]);
}

}  // namespace
}  // namespace refsdig::host
