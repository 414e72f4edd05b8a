// The host's progress object: one line on stderr, redrawn at most ten times a
// second and only when stderr is a terminal; Ctrl-C turns into the run state
// that stops a search.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "refsdig/progress.h"

namespace refsdig::host {

class TerminalProgress final : public IProgress {
 public:
  // `quiet` silences the line; stopping works all the same.
  explicit TerminalProgress(bool quiet);
  ~TerminalProgress() override;

  std::int32_t ReportProgress(ProgressReport* report) override;
  std::int32_t IsActive() override { return 1; }
  std::int32_t GetRunState() override;
  void Reserved4() override {}

  // The complete search's feed loop reports bytes itself.
  void ShowScan(std::uint64_t bytesDone, std::uint64_t bytesTotal);
  // A recovery's copy: files and bytes copied of those it set out to copy.
  void ShowCopy(std::uint64_t filesDone, std::uint64_t filesTotal, std::uint64_t bytesDone,
                std::uint64_t bytesTotal);
  // Clears the line, leaving the terminal as it was.
  void Finish();

  [[nodiscard]] std::uint64_t BlocksVisited() const { return blocks_; }

 private:
  void Draw(const std::string& line, bool force);

  bool visible_;
  bool drawn_ = false;
  std::uint64_t blocks_ = 0;
  std::uint64_t volumeBlocks_ = 0;
  std::chrono::steady_clock::time_point scanStart_{};
  bool scanStarted_ = false;
  std::chrono::steady_clock::time_point copyStart_{};
  bool copyStarted_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// "1.5 GiB", "512 B".
std::string FormatBytes(std::uint64_t bytes);

// The copy's line after `seconds`: "copy: 12 of 66 files, 1.5 MiB of 17.3
// MiB", then the rate and the time left once there is one to tell.
std::string CopyProgressLine(std::uint64_t filesDone, std::uint64_t filesTotal,
                             std::uint64_t bytesDone, std::uint64_t bytesTotal, double seconds);

}  // namespace refsdig::host
