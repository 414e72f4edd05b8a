/*
 * Runs WalkProgress against a scripted host and checks the figures it reports and whether
 * ShouldContinue goes on, waits or ends. The host plays back run states and a number of paused
 * polls, and records each report. A counting function takes the place of the sleep, so pauses cost
 * no real time.
 */
#include "quick/walk_progress.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/windows_api.h"

namespace refsdig {
namespace {

class Scripted final : public IProgress {
 public:
  std::int32_t ReportProgress(ProgressReport* report) override {
    reports.push_back(*report);
    return 0;
  }
  // With activeAfter at 2, two calls answer 0 and the third and later ones answer 1.
  std::int32_t IsActive() override { return activeAfter-- <= 0 ? 1 : 0; }
  std::int32_t GetRunState() override {
    ++stateCalls;
    // The last state repeats once the list is used up; an empty list means 1 throughout.
    return states.empty() ? 1 : states[std::min(stateCalls - 1, states.size() - 1)];
  }
  void Reserved4() override {}
  std::vector<ProgressReport> reports;
  std::vector<std::int32_t> states;
  std::size_t stateCalls = 0;
  int activeAfter = 0;
};

int g_sleeps = 0;

TEST(WalkProgress, StepReportsAreCappedAtTheirFixedTotal) {
  Scripted host;
  WalkProgress progress(&host);
  const std::uint64_t kVisited[] = {1, 65534, 65535, 70000};
  for (const std::uint64_t n : kVisited) ASSERT_TRUE(progress.ShouldContinue(n));
  ASSERT_EQ(host.reports.size(), 4u);
  // One more than the visited count, held at 65536: 65534 gives 65535, while 65535 and 70000 both
  // give 65536, one above Total.
  const std::uint64_t kDone[] = {2, 65535, 65536, 65536};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(host.reports[i].Kind, kProgressWalkStep);
    EXPECT_EQ(host.reports[i].Total, 0xFFFFu);
    EXPECT_EQ(host.reports[i].Done, kDone[i]) << kVisited[i];
  }
}

TEST(WalkProgress, RunStatesZeroAndThreeStopAndAPauseWaitsASecondAtATime) {
  const auto previous = platform::ReplaceSleep([](std::uint32_t ms) {
    EXPECT_EQ(ms, 1000u);
    ++g_sleeps;
  });
  struct Case {
    const char* name;
    std::vector<std::int32_t> states;
    int pausedPolls;
    bool goesOn;
    int sleeps;
  };
  // "stopped" needs the state asked twice within one call, as the 0 comes only with the second
  // answer.
  const Case kCases[] = {
      {"running", {1}, 0, true, 0},
      {"cancelled", {3}, 0, false, 0},
      {"stopped", {1, 0}, 0, false, 0},
      {"paused twice", {1}, 2, true, 2},
      {"cancelled while paused", {1, 1, 3}, 5, false, 1},
  };
  for (const Case& c : kCases) {
    g_sleeps = 0;
    Scripted host;
    host.states = c.states;
    host.activeAfter = c.pausedPolls;
    WalkProgress progress(&host);
    EXPECT_EQ(progress.ShouldContinue(1), c.goesOn) << c.name;
    EXPECT_EQ(g_sleeps, c.sleeps) << c.name;
  }
  platform::ReplaceSleep(previous);
  EXPECT_TRUE(WalkProgress(nullptr).ShouldContinue(1)) << "without a progress object";
}

}  // namespace
}  // namespace refsdig
