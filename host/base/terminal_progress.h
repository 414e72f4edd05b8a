// The host's progress object. Every long step (a walk of a volume's live
// metadata, the scan of an image, the copy of a recovery) is shown as one
// line on stderr, redrawn at most ten times a second, when stderr is a
// terminal; or, when asked, as JSON lines on stderr for scripts and front
// ends, terminal or not. Ctrl-C turns into the run state that stops a
// search, whatever is shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "refsdig/progress.h"

namespace refsdig::host {

enum class ProgressForm : std::uint8_t {
  kNone,      // nothing (-q, --progress none)
  kTerminal,  // the line, when stderr is a terminal (--progress auto, the default)
  kJson,      // one JSON object a line per update and a last one per step (--progress json)
};

// The walks that follow, as they are named in what is shown: "quick search"
// for the volume a command reads, "live walk" for the walk that tells a
// partition's live items from its deleted ones.
struct WalkName {
  std::string step = "quick search";
  std::optional<int> partition;            // the number the user sees, when known
  std::optional<std::uint64_t> imageByte;  // where the walked volume begins
};

class TerminalProgress final : public IProgress {
 public:
  explicit TerminalProgress(ProgressForm form);
  // `quiet` shows nothing; else the line on a terminal.
  explicit TerminalProgress(bool quiet)
      : TerminalProgress(quiet ? ProgressForm::kNone : ProgressForm::kTerminal) {}
  ~TerminalProgress() override;

  std::int32_t ReportProgress(ProgressReport* report) override;
  std::int32_t IsActive() override { return 1; }
  std::int32_t GetRunState() override;
  void Reserved4() override {}

  void NameWalks(WalkName name) { walkName_ = std::move(name); }
  [[nodiscard]] const WalkName& WalkNames() const { return walkName_; }
  [[nodiscard]] ProgressForm Form() const { return form_; }

  // The complete search's feed loop reports bytes itself.
  void ShowScan(std::uint64_t bytesDone, std::uint64_t bytesTotal);
  // A recovery's copy: files and bytes copied of those it set out to copy.
  void ShowCopy(std::uint64_t filesDone, std::uint64_t filesTotal, std::uint64_t bytesDone,
                std::uint64_t bytesTotal);
  // A wait on work shown elsewhere or not at all (the walks beside the
  // scan, in a child that draws nothing on a terminal): the line says what
  // is waited for, until the next line or Finish. Nothing in JSON, where
  // that work writes its own lines.
  void ShowWaiting(const std::string& line);
  // Ends every step shown (its last JSON line) and clears the line, leaving
  // the terminal as it was.
  void Finish();

  [[nodiscard]] std::uint64_t BlocksVisited() const { return walk_.done; }

  // One step's state, as what is shown is made from it.
  struct Step {
    const char* name = "";  // "walk", "scan", "copy": which of the three
    const char* unit = "";
    bool open = false;
    std::uint64_t done = 0;
    std::uint64_t total = 0;  // 0: not known (a walk reads an unknown share of its volume)
    std::uint64_t filesDone = 0;
    std::uint64_t filesTotal = 0;
    std::uint64_t volumeBlocks = 0;
    WalkName walk;
    std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point lastShown{};
    bool shown = false;
  };

 private:
  void Begin(Step& step, std::chrono::steady_clock::time_point now);
  void Update(Step& step, std::chrono::steady_clock::time_point now);
  void End(Step& step);
  void Draw(const std::string& line);
  void ClearLine();

  ProgressForm form_;
  WalkName walkName_;
  Step walk_;
  Step scan_;
  Step copy_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
};

// "1.5 GiB", "512 B".
std::string FormatBytes(std::uint64_t bytes);

// The copy's line after `seconds`: "copy: 12 of 66 files, 1.5 MiB of 17.3
// MiB", then the rate and the time left once there is one to tell.
std::string CopyProgressLine(std::uint64_t filesDone, std::uint64_t filesTotal,
                             std::uint64_t bytesDone, std::uint64_t bytesTotal, double seconds);

// A step as one JSON line (no newline): {"type":"progress","step":...,
// "done","total","unit","rate","eta","final"} and, where they apply,
// "partition", "image_byte", "files", "files_total". `total` and `eta` are
// null where not known, `rate` (units a second) before half a second has
// passed.
std::string ProgressJsonLine(const TerminalProgress::Step& step, double seconds, bool final);

}  // namespace refsdig::host
