#include "host/base/terminal_progress.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "host/base/stop_request.h"

namespace refsdig::host {
namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr std::int32_t kRunStateRunning = 1;

// "  1.2 MiB/s  0:01:05 left" once half a second has passed, the time left
// only while bytes are.
std::string RateAndLeft(std::uint64_t bytesDone, std::uint64_t bytesTotal, double seconds) {
  if (seconds <= 0.5 || bytesDone == 0) return {};
  const double rate = static_cast<double>(bytesDone) / seconds;
  std::string text = fmt::format("  {}/s", FormatBytes(static_cast<std::uint64_t>(rate)));
  if (bytesTotal > bytesDone) {
    const auto left =
        static_cast<std::uint64_t>(static_cast<double>(bytesTotal - bytesDone) / rate);
    text += fmt::format("  {}:{:02}:{:02} left", left / 3600, left / 60 % 60, left % 60);
  }
  return text;
}
}  // namespace

std::string FormatBytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

TerminalProgress::TerminalProgress(bool quiet) : visible_(!quiet && ::isatty(STDERR_FILENO) == 1) {}

TerminalProgress::~TerminalProgress() { Finish(); }

std::int32_t TerminalProgress::ReportProgress(ProgressReport* report) {
  if (!report) return 0;
  switch (report->Kind) {
    case kProgressWalkStarts:
      blocks_ = 0;
      volumeBlocks_ = report->Total;
      Draw(fmt::format("quick search: volume of {} blocks", volumeBlocks_), true);
      break;
    case kProgressWalkStep:
      // The step's own count stops at 65536; counting steps does not.
      ++blocks_;
      PassStopPoint(StopPoint::kSearchStep);
      Draw(fmt::format("quick search: {} metadata blocks read (volume of {} blocks)", blocks_,
                       volumeBlocks_),
           false);
      break;
    case kProgressWalkEnds: Finish(); break;
    default: break;
  }
  return 0;
}

std::int32_t TerminalProgress::GetRunState() {
  return StopRequested() ? kRunStateCancelled : kRunStateRunning;
}

void TerminalProgress::ShowScan(std::uint64_t bytesDone, std::uint64_t bytesTotal) {
  const auto now = std::chrono::steady_clock::now();
  if (!scanStarted_) {
    scanStart_ = now;
    scanStarted_ = true;
  }
  if (!visible_) return;
  const double seconds = std::chrono::duration<double>(now - scanStart_).count();
  Draw(fmt::format("scan: {} of {}{}", FormatBytes(bytesDone), FormatBytes(bytesTotal),
                   RateAndLeft(bytesDone, bytesTotal, seconds)),
       false);
}

std::string CopyProgressLine(std::uint64_t filesDone, std::uint64_t filesTotal,
                             std::uint64_t bytesDone, std::uint64_t bytesTotal, double seconds) {
  return fmt::format("copy: {} of {} files, {} of {}{}", filesDone, filesTotal,
                     FormatBytes(bytesDone), FormatBytes(bytesTotal),
                     RateAndLeft(bytesDone, bytesTotal, seconds));
}

void TerminalProgress::ShowCopy(std::uint64_t filesDone, std::uint64_t filesTotal,
                                std::uint64_t bytesDone, std::uint64_t bytesTotal) {
  if (!visible_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!copyStarted_) {
    copyStart_ = now;
    copyStarted_ = true;
  }
  // Called for each file: the line is made only when it is to be drawn.
  if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
  const double seconds = std::chrono::duration<double>(now - copyStart_).count();
  Draw(CopyProgressLine(filesDone, filesTotal, bytesDone, bytesTotal, seconds), false);
}

void TerminalProgress::Draw(const std::string& line, bool force) {
  if (!visible_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && drawn_ && now - lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void TerminalProgress::Finish() {
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace refsdig::host
