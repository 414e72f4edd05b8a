/*
 * Passes progress to the host's object and blocks the walk in a polling loop while that object is
 * inactive; without an object the walk always goes on.
 */
#include "quick/walk_progress.h"

#include <algorithm>

#include "platform/windows_api.h"

namespace refsdig {

void WalkProgress::SendProgress(std::int32_t kind, std::uint64_t total, std::uint64_t done) {
  if (!progress_) return;
  ProgressReport report;
  report.Kind = kind;
  report.Total = total;
  report.Done = done;
  progress_->ReportProgress(&report);
}

bool WalkProgress::ShouldContinue(std::uint64_t visited) {
  SendProgress(kProgressWalkStep, kStepTotal, std::min<std::uint64_t>(visited, kStepTotal) + 1);
  if (!progress_) return true;
  if (progress_->GetRunState() == kRunStateCancelled) return false;
  for (;;) {
    if (progress_->GetRunState() == kRunStateStopped) return false;
    if (progress_->IsActive()) return true;
    platform::Sleep(kPollMilliseconds);
    // The loop's top tests only for a stop, so a cancel during the sleep is caught here.
    if (progress_->GetRunState() == kRunStateCancelled) return false;
  }
}

}  // namespace refsdig
