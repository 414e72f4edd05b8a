// Listing lines formatted on several threads come out as one thread would
// write them.
#include <gtest/gtest.h>

#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/output/ordered_formatting.h"

namespace refsdig::host {
namespace {

std::string ReadBack(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
    text.append(chunk, got);
  return text;
}

ChunkFormatter Numbered() {
  // Lines of different lengths, so that chunks differ in size.
  return [](std::span<const std::size_t> entries, std::string& out) {
    for (std::size_t entry : entries)
      out += std::string(entry % 7, '+') + std::to_string(entry) + '\n';
  };
}

TEST(WriteInOrder, LinesComeOutInOrderWhateverTheirCount) {
  for (const std::size_t count : {0, 1, 1023, 1024, 1025, 2049, 50'000}) {
    SCOPED_TRACE(count);
    // Not the identity: entries are indices into a listing, in its order.
    std::vector<std::size_t> entries(count);
    std::iota(entries.rbegin(), entries.rend(), std::size_t{7});
    std::string expected;
    Numbered()(entries, expected);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    std::fputs("before\n", out);
    WriteInOrder(out, entries, Numbered);
    std::fputs("after\n", out);
    EXPECT_EQ(ReadBack(out), "before\n" + expected + "after\n");
    std::fclose(out);
  }
}

TEST(WriteInOrder, AFormatterFailureReachesTheCaller) {
  std::vector<std::size_t> entries(40'000);
  std::iota(entries.begin(), entries.end(), std::size_t{0});
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  const auto failing = []() -> ChunkFormatter {
    return [](std::span<const std::size_t> chunk, std::string& text) {
      for (std::size_t entry : chunk) {
        if (entry == 30'000) throw std::runtime_error("formatter failed");
        text += std::to_string(entry) + '\n';
      }
    };
  };
  EXPECT_THROW(WriteInOrder(out, entries, failing), std::runtime_error);
  // What was written is whole chunks from the start, none past the failure.
  const std::string written = ReadBack(out);
  EXPECT_TRUE(written.empty() || written.back() == '\n');
  EXPECT_EQ(written.find("30000\n"), std::string::npos);
  EXPECT_TRUE(written.empty() || written.rfind("0\n1\n", 0) == 0);
  std::fclose(out);
}

TEST(WriteInOrder, AFailedWriteStopsTheListingAndStaysOnTheStream) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full here";
  std::vector<std::size_t> entries(100'000);
  std::iota(entries.begin(), entries.end(), std::size_t{0});
  // One count per worker, read here once they are done.
  std::vector<std::size_t> perWorker;
  const auto counting = [&perWorker]() -> ChunkFormatter {
    perWorker.push_back(0);
    return [&count = perWorker.back()](std::span<const std::size_t> chunk, std::string& text) {
      count += chunk.size();
      text.append(chunk.size(), 'x');
    };
  };
  perWorker.reserve(64);
  WriteInOrder(full, entries, counting);
  EXPECT_NE(std::ferror(full), 0);
  const std::size_t formatted = std::accumulate(perWorker.begin(), perWorker.end(), std::size_t{0});
  // Formatting stops a few chunks after the first write failed.
  EXPECT_LT(formatted, entries.size());
  std::fclose(full);
}

}  // namespace
}  // namespace refsdig::host
