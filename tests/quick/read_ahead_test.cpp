// The walk reads the blocks of its queue ahead, sorted and merged into few
// requests: it must find exactly what it finds reading one block at a time,
// in the same order, also when a sector inside a merged request fails.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "quick/quick_search.h"
#include "refsdig/refsdig.h"
#include "tests/support/file_device.h"
#include "tests/support/recording_receiver.h"
#include "tests/support/writer_images.h"
#include "tools/image_writer.h"

namespace refsdig {
namespace {

namespace mk = refsdig::mkimage;
using test::FileDevice;
using test::ReceivedNode;
using test::RecordingReceiver;

// Logs every request and refuses any that touches a failing sector.
class LoggingDevice final : public ISectorDevice {
 public:
  struct Request {
    std::uint64_t first;
    std::uint64_t count;
  };
  explicit LoggingDevice(ISectorDevice& inner) : inner_(inner) {
    FileSystemType = inner.FileSystemType;
  }
  std::int32_t ReadSectors(void* to, std::uint64_t first, std::uint64_t count) override {
    requests.push_back({first, count});
    for (std::uint64_t failing : failingSectors)
      if (failing >= first && failing - first < count) return 0;
    return inner_.ReadSectors(to, first, count);
  }
  std::int64_t GetSectorCount() override { return inner_.GetSectorCount(); }
  std::uint32_t GetSectorSize() override { return inner_.GetSectorSize(); }

  std::vector<Request> requests;
  std::set<std::uint64_t> failingSectors;

 private:
  ISectorDevice& inner_;
};

class RunningProgress final : public IProgress {
 public:
  std::int32_t ReportProgress(ProgressReport*) override { return 0; }
  std::int32_t IsActive() override { return 1; }
  std::int32_t GetRunState() override { return 1; }
  void Reserved4() override {}
};

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kSectorsPerBlock = 32;

struct Walk {
  std::uint64_t status = 0;
  std::vector<ReceivedNode> nodes;
  std::vector<LoggingDevice::Request> requests;
};

Walk WalkWith(const std::filesystem::path& image, std::uint64_t firstSector, std::size_t readAhead,
              const std::set<std::uint64_t>& failingSectors = {}) {
  FileDevice file(image, kSectorSize, firstSector, 0, kFileSystemTypeReFS);
  LoggingDevice device(file);
  device.failingSectors = failingSectors;
  RecordingReceiver receiver;
  RunningProgress progress;
  Walk walk;
  {
    CReFSQuickSearch search;
    search.SetReadAhead(readAhead);
    search.SetNodeReceiver(&receiver);
    walk.status = search.Search(&device, &progress);
  }
  walk.nodes = receiver.log;
  walk.requests = device.requests;
  return walk;
}

auto Key(const ReceivedNode& n) {
  std::vector<std::pair<std::int64_t, std::uint64_t>> runs;
  for (const DataRun& r : n.runs) runs.emplace_back(r.Start, r.Length);
  return std::tuple(n.how, n.id, n.parent, n.name, n.size, n.attributes, n.deleted, n.created,
                    n.modified, n.accessed, runs, n.label);
}

void ExpectSameNodes(const Walk& batched, const Walk& alone, const char* name) {
  EXPECT_EQ(batched.status, alone.status) << name;
  ASSERT_EQ(batched.nodes.size(), alone.nodes.size()) << name;
  for (std::size_t i = 0; i < alone.nodes.size(); ++i)
    ASSERT_EQ(Key(batched.nodes[i]), Key(alone.nodes[i])) << name << ", node " << i;
}

class ReadAhead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Three directories of a thousand and a few more: a queue of many
    // levels and many blocks.
    const mk::Manifest manifest =
        test::WriteWriterImage(mk::BenchPreset(3'500, 0), "readahead", "bench");
    ASSERT_FALSE(manifest.volumes.empty());
    firstSector_ = manifest.volumes.front().first_sector;
  }
  static std::filesystem::path Image() { return test::WriterImagePath("readahead", "bench"); }
  static std::uint64_t firstSector_;
};
std::uint64_t ReadAhead::firstSector_ = 0;

TEST_F(ReadAhead, FindsWhatReadingBlockByBlockFindsInFewerRequests) {
  const Walk alone = WalkWith(Image(), firstSector_, 1);
  ASSERT_EQ(alone.status, 0u);
  ASSERT_GT(alone.nodes.size(), 3'500u);
  for (const auto& r : alone.requests) EXPECT_LE(r.count, kSectorsPerBlock);

  struct Case {
    const char* name;
    std::size_t readAhead;
  };
  const Case cases[] = {{"two", 2}, {"seven", 7}, {"the default", BlockBatch::kDefaultBlocks}};
  for (const Case& c : cases) {
    const Walk batched = WalkWith(Image(), firstSector_, c.readAhead);
    ExpectSameNodes(batched, alone, c.name);
    EXPECT_LT(batched.requests.size(), alone.requests.size()) << c.name;
    // No request is longer than the read-ahead allows.
    for (const auto& r : batched.requests)
      EXPECT_LE(r.count, c.readAhead * kSectorsPerBlock) << c.name;
  }
}

TEST_F(ReadAhead, AFailingSectorInAMergedRequestCostsOnlyItsOwnBlock) {
  // The longest request of the batched walk (the file tables of a
  // directory): fail a sector of its second block.
  const Walk batched = WalkWith(Image(), firstSector_, BlockBatch::kDefaultBlocks);
  LoggingDevice::Request longest{0, 0};
  for (const auto& r : batched.requests)
    if (r.count > longest.count) longest = r;
  ASSERT_GE(longest.count, 3 * kSectorsPerBlock) << "no request merged three blocks";
  const std::uint64_t failing = longest.first + kSectorsPerBlock + 5;
  const Walk alone = WalkWith(Image(), firstSector_, 1, {failing});
  const Walk batchedFailing =
      WalkWith(Image(), firstSector_, BlockBatch::kDefaultBlocks, {failing});
  ExpectSameNodes(batchedFailing, alone, "failing sector");
  // The block is really lost, and nothing else is.
  EXPECT_LT(alone.nodes.size(), batched.nodes.size());
}

}  // namespace
}  // namespace refsdig
