/*
 * Checks three separate pieces of the interface: the version test, the progress wrapper, and where
 * two members of a sector device lie in memory. The two small classes play the host's side, with
 * fixed answers and a call count that tell a forwarded call from one the wrapper answered by
 * itself.
 */
#include <gtest/gtest.h>

#include "interface/ignored_progress.h"
#include "interface/load_check.h"
#include "refsdig/sector_device.h"

namespace refsdig {
namespace {

TEST(LoadCheck, ComparesVersionsAsPairs) {
  struct Case {
    std::uint32_t major, minor;
    bool supported;
  };
  const Case kCases[] = {
      {5, 2, false}, {6, 0, false}, {6, 1, false}, {6, 2, true},
      {6, 3, true},  {10, 0, true}, {7, 0, true},  {5, 9, false},
  };
  // The major version is in the low byte and the minor in the next, so 6.2 is 0x0206. Comparing
  // the packed numbers would put 5.9 (0x0905) above it and 10.0 (0x000A) below.
  for (const Case& c : kCases)
    EXPECT_EQ(IsSupportedOsVersion(c.major | (c.minor << 8)), c.supported)
        << c.major << "." << c.minor;
  // Build numbers in the high half do not count.
  EXPECT_TRUE(IsSupportedOsVersion(0x23F00206));
  EXPECT_TRUE(MayAttachToProcess());
}

class ScriptedProgress final : public IProgress {
 public:
  std::int32_t ReportProgress(ProgressReport*) override { return ++reports; }
  std::int32_t IsActive() override { return active; }
  std::int32_t GetRunState() override { return state; }
  void Reserved4() override {}
  int reports = 0;
  // These differ from the 1 and 1 that a wrapper without a host answers, so 0 and 3 must have come
  // from here.
  std::int32_t active = 0;
  std::int32_t state = 3;
};

TEST(IgnoredProgress, PassesPauseAndStopThroughAndDropsReports) {
  ProgressReport report;
  CIgnoredProgress alone(nullptr);
  EXPECT_EQ(alone.IsActive(), 1);
  EXPECT_EQ(alone.GetRunState(), 1);
  EXPECT_EQ(alone.ReportProgress(&report), 0);

  ScriptedProgress host;
  CIgnoredProgress wrapper(&host);
  EXPECT_EQ(wrapper.IsActive(), 0);
  EXPECT_EQ(wrapper.GetRunState(), 3);
  EXPECT_EQ(wrapper.ReportProgress(&report), 0);
  EXPECT_EQ(host.reports, 0) << "reports are not passed on";
}

}  // namespace
}  // namespace refsdig

namespace refsdig {
namespace {

class NullDevice final : public ISectorDevice {
 public:
  std::int32_t ReadSectors(void*, std::uint64_t, std::uint64_t) override { return 0; }
  std::int64_t GetSectorCount() override { return 0; }
  std::uint32_t GetSectorSize() override { return 512; }
};

// Offset 8 assumes an eight-byte table pointer, so this holds for 64-bit builds.
TEST(SectorDevice, FileSystemTypeFollowsTheTablePointerAndOneEightByteMember) {
  NullDevice device;
  const auto* base = reinterpret_cast<const char*>(&device);
  EXPECT_EQ(reinterpret_cast<const char*>(&device.HostValue) - base, 8);
  EXPECT_EQ(reinterpret_cast<const char*>(&device.FileSystemType) - base, 16);
}

}  // namespace
}  // namespace refsdig
