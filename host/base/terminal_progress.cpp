/*
 * Turns the progress of three steps, walk, scan and copy, into one redrawn terminal line or into
 * JSON lines on stderr. Reports and the Show calls store their counts in a step, which Begin opens
 * when needed, and Update decides whether enough time has passed to write it out. In JSON, End
 * writes an open step's last state, so counts held back by the interval still get out. The steps
 * share the terminal line and its redraw time, while each keeps its own time for JSON.
 */
#include "host/base/terminal_progress.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "host/base/stop_request.h"

namespace refsdig::host {
namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// A script reads every line: four a second of each step tell it enough.
constexpr auto kJsonInterval = std::chrono::milliseconds(250);
// Before this a rate says more about the start than about the step.
constexpr double kRateAfterSeconds = 0.5;
constexpr std::int32_t kRunStateRunning = 1;

// The average since the step began, not the speed of the moment: 300 units in 2 seconds give 150.
// At exactly half a second there is still no rate.
std::optional<double> RateOf(std::uint64_t done, double seconds) {
  if (seconds <= kRateAfterSeconds) return std::nullopt;
  return static_cast<double>(done) / seconds;
}

// The seconds left at `rate`; none while there is no rate or no total.
std::optional<std::uint64_t> SecondsLeft(std::uint64_t done, std::uint64_t total,
                                         std::optional<double> rate) {
  // The unknown total must be tested first: every count is >= 0, so a walk would otherwise always
  // have 0 seconds left.
  if (total == 0) return std::nullopt;
  // Finished work has 0 seconds left even before there is a rate. The test also keeps the unsigned
  // total - done below from wrapping round.
  if (done >= total) return 0;
  if (!rate || *rate <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(static_cast<double>(total - done) / *rate);
}

// "  1.2 MiB/s  0:01:05 left" once half a second has passed, the time left
// only while bytes are.
std::string RateAndLeft(std::uint64_t bytesDone, std::uint64_t bytesTotal, double seconds) {
  const std::optional<double> rate = RateOf(bytesDone, seconds);
  if (!rate || bytesDone == 0) return {};
  std::string text = fmt::format("  {}/s", FormatBytes(static_cast<std::uint64_t>(*rate)));
  // 3725 seconds left read as 1:02:05: 3725 / 3600 is 1, 62 % 60 is 2 and 3725 % 60 is 5.
  if (bytesTotal > bytesDone)
    if (const std::optional<std::uint64_t> left = SecondsLeft(bytesDone, bytesTotal, rate))
      text += fmt::format("  {}:{:02}:{:02} left", *left / 3600, *left / 60 % 60, *left % 60);
  return text;
}

double SecondsSince(std::chrono::steady_clock::time_point start,
                    std::chrono::steady_clock::time_point now) {
  return std::chrono::duration<double>(now - start).count();
}

// No time left is given here: the volume's block count is its size, not the number of blocks the
// walk will read.
std::string WalkLine(const TerminalProgress::Step& walk, double seconds) {
  std::string line = walk.walk.partition ? fmt::format("partition {}: ", *walk.walk.partition) : "";
  line += fmt::format("{}: {} metadata blocks read (volume of {} blocks)", walk.walk.step,
                      walk.done, walk.volumeBlocks);
  if (const std::optional<double> rate = RateOf(walk.done, seconds))
    line += fmt::format("  {} blocks/s", static_cast<std::uint64_t>(*rate));
  return line;
}

// The whole line in one write, so that lines from the child that walks
// beside the scan and from this process never interleave.
void WriteLine(const std::string& line) {
  // A write may take only part of the line; the next one goes on from there. An error other than
  // EINTR drops the rest, and the caller is not told.
  std::size_t at = 0;
  while (at < line.size()) {
    const ssize_t wrote = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    at += static_cast<std::size_t>(wrote);
  }
}
}  // namespace

std::string FormatBytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // 1536 is divided once and gives 1.5 KiB. The largest 64-bit count gives 16.0 EiB, so the table
  // has units enough.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string CopyProgressLine(std::uint64_t filesDone, std::uint64_t filesTotal,
                             std::uint64_t bytesDone, std::uint64_t bytesTotal, double seconds) {
  return fmt::format("copy: {} of {} files, {} of {}{}", filesDone, filesTotal,
                     FormatBytes(bytesDone), FormatBytes(bytesTotal),
                     RateAndLeft(bytesDone, bytesTotal, seconds));
}

std::string ProgressJsonLine(const TerminalProgress::Step& step, double seconds, bool final) {
  // Compared as text, since == on the plain pointers would compare addresses.
  const bool isWalk = std::string_view(step.name) == "walk";
  // Step names are the tool's own words: nothing in them needs escaping.
  std::string line = fmt::format(R"({{"type":"progress","step":"{}")",
                                 isWalk ? step.walk.step : std::string(step.name));
  if (isWalk) {
    if (step.walk.partition) line += fmt::format(R"(,"partition":{})", *step.walk.partition);
    if (step.walk.imageByte) line += fmt::format(R"(,"image_byte":{})", *step.walk.imageByte);
    line += fmt::format(R"(,"volume_blocks":{})", step.volumeBlocks);
  }
  const std::optional<double> rate = RateOf(step.done, seconds);
  const std::optional<std::uint64_t> left = SecondsLeft(step.done, step.total, rate);
  line += fmt::format(R"(,"done":{},"total":{},"unit":"{}")", step.done,
                      step.total != 0 ? std::to_string(step.total) : "null", step.unit);
  if (std::string_view(step.name) == "copy")
    line += fmt::format(R"(,"files":{},"files_total":{})", step.filesDone, step.filesTotal);
  line += fmt::format(R"(,"rate":{},"eta":{},"final":{}}})",
                      rate ? std::to_string(static_cast<std::uint64_t>(*rate)) : "null",
                      left ? std::to_string(*left) : "null", final);
  return line;
}

// When the terminal line is asked for but stderr goes to a file, Form() answers kNone, not
// kTerminal.
TerminalProgress::TerminalProgress(ProgressForm form)
    : form_(form == ProgressForm::kTerminal && ::isatty(STDERR_FILENO) != 1 ? ProgressForm::kNone
                                                                            : form) {
  walk_.name = "walk";
  walk_.unit = "blocks";
  scan_.name = "scan";
  scan_.unit = "bytes";
  copy_.name = "copy";
  copy_.unit = "bytes";
}

TerminalProgress::~TerminalProgress() { Finish(); }

std::int32_t TerminalProgress::ReportProgress(ProgressReport* report) {
  if (!report) return 0;
  const auto now = std::chrono::steady_clock::now();
  switch (report->Kind) {
    case kProgressWalkStarts:
      // A walk still open is ended before its name and volume are replaced, so that its last JSON
      // line carries its own.
      End(walk_);
      walk_.walk = walkName_;
      // The reported total is the volume's size, so it goes to volumeBlocks; walk_.total stays 0,
      // which makes the JSON total and eta null.
      walk_.volumeBlocks = report->Total;
      Begin(walk_, now);
      break;
    case kProgressWalkStep:
      // The step's own count stops at 65536; counting steps does not.
      if (!walk_.open) {
        // A step that comes without a reported start opens the walk itself, so the count and the
        // clock still begin afresh.
        walk_.walk = walkName_;
        Begin(walk_, now);
      }
      ++walk_.done;
      PassStopPoint(StopPoint::kSearchStep);
      Update(walk_, now);
      break;
    case kProgressWalkEnds:
      // End leaves the count alone, so BlocksVisited still tells this walk's blocks until the next
      // one begins.
      End(walk_);
      ClearLine();
      break;
    default: break;
  }
  return 0;
}

std::int32_t TerminalProgress::GetRunState() {
  return StopRequested() ? kRunStateCancelled : kRunStateRunning;
}

void TerminalProgress::ShowScan(std::uint64_t bytesDone, std::uint64_t bytesTotal) {
  const auto now = std::chrono::steady_clock::now();
  // The clock starts at the first report. The counts passed in are running totals, not increments.
  if (!scan_.open) Begin(scan_, now);
  scan_.done = bytesDone;
  scan_.total = bytesTotal;
  Update(scan_, now);
}

void TerminalProgress::ShowCopy(std::uint64_t filesDone, std::uint64_t filesTotal,
                                std::uint64_t bytesDone, std::uint64_t bytesTotal) {
  const auto now = std::chrono::steady_clock::now();
  if (!copy_.open) Begin(copy_, now);
  copy_.filesDone = filesDone;
  copy_.filesTotal = filesTotal;
  copy_.done = bytesDone;
  copy_.total = bytesTotal;
  Update(copy_, now);
}

void TerminalProgress::ShowWaiting(const std::string& line) {
  if (form_ != ProgressForm::kTerminal) return;
  // Counts as a redraw: a step already shown waits 100 ms before it replaces this line, while a
  // step's first line replaces it at once.
  lastDraw_ = std::chrono::steady_clock::now();
  Draw(line);
}

// Clearing `shown` lets the first update through whatever the interval says. Totals, file counts
// and the walk's name are left for the caller to set.
void TerminalProgress::Begin(Step& step, std::chrono::steady_clock::time_point now) {
  step.open = true;
  step.done = 0;
  step.start = now;
  step.shown = false;
}

void TerminalProgress::Update(Step& step, std::chrono::steady_clock::time_point now) {
  if (form_ == ProgressForm::kNone) return;
  const double seconds = SecondsSince(step.start, now);
  if (form_ == ProgressForm::kJson) {
    // The first update of a step always goes out: it says the step began.
    if (step.shown && now - step.lastShown < kJsonInterval) return;
    step.shown = true;
    step.lastShown = now;
    WriteLine(ProgressJsonLine(step, seconds, false) + "\n");
    return;
  }
  // Called for each block, range or file: the line is made only when it
  // is to be drawn, and a step's first is drawn at once.
  if (step.shown && drawn_ && now - lastDraw_ < kRedrawInterval) return;
  step.shown = true;
  lastDraw_ = now;
  // The step is told by its address, so only this object's own three may be passed: a copy of
  // walk_ would be drawn as a file copy.
  if (&step == &walk_)
    Draw(WalkLine(step, seconds));
  else if (&step == &scan_)
    Draw(fmt::format("scan: {} of {}{}", FormatBytes(step.done), FormatBytes(step.total),
                     RateAndLeft(step.done, step.total, seconds)));
  else
    Draw(CopyProgressLine(step.filesDone, step.filesTotal, step.done, step.total, seconds));
}

void TerminalProgress::End(Step& step) {
  if (!step.open) return;
  // Once closed, a step writes no second last line, so Finish may be called by hand and again by
  // the destructor.
  step.open = false;
  if (form_ == ProgressForm::kJson)
    WriteLine(
        ProgressJsonLine(step, SecondsSince(step.start, std::chrono::steady_clock::now()), true) +
        "\n");
}

// The line is erased before it is drawn, so a shorter text leaves no tail of a longer one. Without
// a newline the cursor stays on it for the next redraw.
void TerminalProgress::Draw(const std::string& line) {
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void TerminalProgress::ClearLine() {
  // Only the terminal form ever draws, so this test keeps the erase sequence out of JSON output
  // and out of a stderr that is not a terminal.
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}

void TerminalProgress::Finish() {
  End(walk_);
  End(scan_);
  End(copy_);
  ClearLine();
}

}  // namespace refsdig::host
