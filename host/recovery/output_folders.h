// The folders a recovery writes into, from the partition's folder in OUTDIR
// down to the one being filled. A folder is made only once something goes
// into it, under a safe name numbered while it is taken, and only inside
// folders this recovery made, so that a planted link cannot lead out of
// OUTDIR. A folder left stays open until every file handed over into it is
// done, and only then gets its times: a change inside would move them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "host/recovery/file_writers.h"

namespace refsdig::host {

inline constexpr mode_t kRecoveredFolderMode = 0755;

class OutputFolders {
 public:
  // `outDir` stays open while this lives. `reuse`: a folder already there
  // under the name it would be made with is an earlier run's of the same
  // recovery, and is taken as it is (never through a link).
  explicit OutputFolders(int outDir, bool reuse = false) : outDir_(outDir), reuse_(reuse) {}

  struct Folder {
    std::string safeName;
    std::optional<FileTimes> times;  // set once it is left, and made
    SharedFolder fd;                 // none until made
    std::string relative;            // below OUTDIR, "/"-separated, once made
    bool reused = false;             // an earlier run's, taken as it was
    // Names given out in the folder: its files are made by the writers, out
    // of order, so a name is chosen when the file is handed over.
    std::unordered_set<std::string> taken;
  };

  // One folder deeper.
  void Enter(std::string safeName, std::optional<FileTimes> times);
  // Makes every folder entered and not yet made, outermost first: 0, or the
  // errno of the one that could not be made, whose path below OUTDIR is
  // then `failed`.
  int Make(std::string& failed);
  // The innermost folder entered; there is one.
  Folder& Innermost() { return open_.back(); }
  // The number of the name a file made from `safeName` gets in the
  // innermost folder, as if its files were made one after another (1 is
  // safeName itself); the name is given out.
  unsigned GiveOutName(const std::string& safeName);
  // Leaves the innermost folder: it closes once the files handed over up
  // to `lastHanded` are done.
  void Leave(std::uint64_t lastHanded);
  [[nodiscard]] bool Empty() const { return open_.empty(); }

  // Folders left and not yet closed.
  [[nodiscard]] std::size_t Closing() const { return closing_.size(); }
  // Whether the first folder left may close, once the files up to `done`
  // are done.
  [[nodiscard]] bool CanCloseFirst(std::uint64_t done) const {
    return !closing_.empty() && closing_.front().after <= done;
  }
  // Sets its times and closes it.
  void CloseFirst();

 private:
  struct Left {
    SharedFolder fd;  // none when never made
    std::optional<FileTimes> times;
    std::uint64_t after = 0;  // the last file handed over before it was left
  };

  int outDir_;
  bool reuse_;
  std::vector<Folder> open_;
  std::deque<Left> closing_;
};

}  // namespace refsdig::host
