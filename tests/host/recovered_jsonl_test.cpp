// recovered.jsonl's rule: a file exists only if its line is on disk. Where
// the list could be written whole, partly, or not at all, every line on
// disk is whole, its files are there and counted, and the files of the
// lines that did not get there are gone and counted as failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/recovery/recovered_jsonl.h"
#include "tests/host/recovered_list.h"
#include "tests/host/temp_dir.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Json FileLine(int n) {
  Json line;
  line["type"] = "file";
  line["name"] = "f" + std::to_string(n);
  return line;
}

// Lowers the limit on the size of any file this process writes (a full
// disk without a disk), and puts it back.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Past the limit a write fails with EFBIG instead of ending the process.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST(RecoveredList, AFileStaysOnlyWhereItsLineIsOnDisk) {
  const std::size_t lineBytes = FileLine(0).dump().size() + 1;
  struct Case {
    const char* name;
    const char* listPath;     // nullptr: recovered.jsonl in the folder
    std::size_t limit;        // bytes the list may reach; 0: none
    std::size_t linesOnDisk;  // of the three file lines
    bool fails;
  };
  const Case cases[] = {
      {"written whole", nullptr, 0, 3, false},
      {"cut inside the third line", nullptr, 2 * lineBytes + lineBytes / 2, 2, true},
      {"cut inside the first line", nullptr, lineBytes / 2, 0, true},
      {"no room at all", "/dev/full", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const SharedFolder folder = std::make_shared<const Descriptor>(
        ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string listPath = c.listPath ? c.listPath : (dir / "recovered.jsonl").string();
    Descriptor fd(::open(listPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.Valid()) << listPath;
    RecoverySummary summary;
    RecoveredList list(std::move(fd), summary);
    for (int n = 0; n < 3; ++n) {
      test::WriteFile(dir / ("f" + std::to_string(n)), {1, 2, 3});
      // Lines stay in the batch until it is flushed: the three go in one write.
      EXPECT_EQ(
          list.AddFile(FileLine(n), folder, "f" + std::to_string(n), &RecoverySummary::complete, 3),
          0);
    }
    EXPECT_TRUE(list.HoldsFiles());
    int error = 0;
    {
      std::optional<FileSizeLimit> limit;
      if (c.limit != 0) limit.emplace(c.limit);
      error = list.Flush();
    }
    EXPECT_EQ(error != 0, c.fails) << error;
    EXPECT_FALSE(list.HoldsFiles());
    EXPECT_EQ(summary.complete, c.linesOnDisk);
    EXPECT_EQ(summary.bytes, 3 * c.linesOnDisk);
    EXPECT_EQ(summary.failed, 3 - c.linesOnDisk);
    for (std::size_t n = 0; n < 3; ++n)
      EXPECT_EQ(fs::exists(dir / ("f" + std::to_string(n))), n < c.linesOnDisk) << n;
    if (c.listPath) continue;
    const test::RecoveredList read = test::ReadRecoveredList(dir.Path());
    EXPECT_TRUE(read.whole);
    ASSERT_EQ(read.files.size(), c.linesOnDisk);
    for (std::size_t n = 0; n < c.linesOnDisk; ++n)
      EXPECT_EQ(read.files[n]["name"], "f" + std::to_string(n));
    EXPECT_EQ(fs::file_size(dir / "recovered.jsonl"), c.linesOnDisk * lineBytes);
  }
}

}  // namespace
}  // namespace refsdig::host
