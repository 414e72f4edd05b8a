// The recovery's writer threads: jobs come back in the order handed over,
// whichever writer made them, each file whole under its name and nothing
// else left, whether files are made unnamed and linked in or made under
// their names; after an abandoned job nothing later is made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/recovery/file_writers.h"
#include "host/recovery/safe_name.h"
#include "tests/host/temp_dir.h"

namespace refsdig::host {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FileWriters, JobsComeBackInTheOrderHandedOverAndLaterOnesAreSkippedOnceAbandoned) {
  struct Case {
    unsigned threads;
    std::uint64_t abandonAfter;  // 0: never
    // The ways a file is made: unnamed, and linked by its descriptor or
    // through /proc; or, as where the file system refuses unnamed files,
    // under its name.
    enum class Made { kByDescriptor, kThroughProc, kNamed } made;
  };
  using enum Case::Made;
  const Case cases[] = {{0, 0, kByDescriptor},   {1, 0, kByDescriptor},   {3, 0, kByDescriptor},
                        {4, 150, kByDescriptor}, {0, 150, kByDescriptor}, {3, 0, kThroughProc},
                        {3, 0, kNamed},          {4, 150, kNamed}};
  constexpr std::uint64_t kJobs = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, abandoned after " << c.abandonAfter
                                    << ", made " << static_cast<int>(c.made));
    test::TempDir dir;
    const SharedFolder folder = std::make_shared<const Descriptor>(
        ::open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder->Valid());
    // One name taken before, which its job numbers past.
    test::WriteFile(dir / "f7", {});
    const auto output = std::make_shared<OutputFileSystem>();
    output->unnamedFiles = c.made != kNamed;
    output->linksByDescriptor = c.made == kByDescriptor;
    FileWriters writers(c.threads);
    EXPECT_LE(writers.Threads(), c.threads);
    std::vector<std::unique_ptr<WriteJob>> back;
    for (std::uint64_t sequence = 1; sequence <= kJobs; ++sequence) {
      if (sequence == c.abandonAfter + 1 && c.abandonAfter != 0) writers.AbandonAfter(sequence - 1);
      auto job = std::make_unique<WriteJob>();
      job->sequence = sequence;
      job->folder = folder;
      job->output = output;
      job->safeName = "f" + std::to_string(sequence);
      const std::string text = std::string(sequence % 13, '+') + std::to_string(sequence);
      job->bytes.assign(text.begin(), text.end());
      job->times[0] = job->times[1] = {0, UTIME_OMIT};
      // Every tenth done by the caller itself, in its place.
      if (sequence % 10 == 0) {
        WriteJobNow(*job);
        writers.Keep(std::move(job));
      } else {
        // Runs of a few jobs to one writer, as a folder's files go.
        writers.Submit(static_cast<unsigned>(sequence / 4), std::move(job));
      }
      if (sequence % 50 == 0) back.push_back(writers.TakeOldest());
    }
    while (std::unique_ptr<WriteJob> job = writers.TakeOldest()) back.push_back(std::move(job));
    EXPECT_FALSE(writers.OldestDone());
    ASSERT_EQ(back.size(), kJobs);
    for (std::uint64_t sequence = 1; sequence <= kJobs; ++sequence) {
      const WriteJob& job = *back[sequence - 1];
      ASSERT_EQ(job.sequence, sequence);
      ASSERT_TRUE(job.done);
      const bool skipped = c.abandonAfter != 0 && sequence > c.abandonAfter && sequence % 10 != 0;
      EXPECT_EQ(job.skipped, skipped) << sequence;
      EXPECT_EQ(job.created, !skipped) << sequence;
      EXPECT_EQ(fs::exists(dir / NumberedName(job.safeName, 2)), sequence == 7) << sequence;
      if (!skipped) {
        EXPECT_EQ(job.unnamed, c.made != kNamed) << sequence;
        EXPECT_EQ(Slurp(dir / NameOf(job)), std::string(job.bytes.begin(), job.bytes.end()));
      } else {
        EXPECT_FALSE(fs::exists(dir / job.safeName)) << sequence;
      }
    }
    std::set<std::string> expected = {"f7"};
    for (const std::unique_ptr<WriteJob>& job : back)
      if (job->created) expected.insert(NameOf(*job));
    std::set<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path()))
      found.insert(entry.path().filename().string());
    EXPECT_EQ(found, expected);
  }
}

}  // namespace
}  // namespace refsdig::host
