// Walks of volumes' live metadata run in a child process beside the
// complete scan rather than after it. The child is forked before the scan,
// while the library holds no search and the process has one thread, and
// waits; each ReFS boot sector the scan reads sends it a volume to walk, so
// a volume's walk begins as the scan passes its start. What the child walks
// is only a head start: a partition it did not walk, or whose walk failed
// to come back, is walked in this process after the scan as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/base/task_group.h"
#include "host/base/terminal_progress.h"
#include "host/image/image_source.h"
#include "host/session/forked_child.h"
#include "host/session/image_device.h"
#include "host/session/live_reconciliation.h"
#include "host/session/live_walk.h"
#include "host/session/search_outcome.h"

namespace refsdig::host {

// Where the walks run. The tool walks beside the scan where it can (a raw or
// split image, a child that starts) and after the scan, in this process,
// whatever was not walked beside it; both tell the same. A program that
// runs the tool's entry point (the tests' driver) may choose one place
// only, to show that they do.
enum class LiveWalkPlace : std::uint8_t {
  kBesideAndAfter,  // the tool's own choice
  kBesideOnly,      // what the child did not walk stays unknown
  kAfterOnly,       // no child is started
};
// Chosen before any search starts; the tool never calls it.
void ChooseLiveWalkPlace(LiveWalkPlace place);

// What a quick listing of a partition says of its live metadata, apart from
// the listing itself.
LiveWalk WalkFactsOf(const SearchOutcome& walk);

// A walk of a partition's live metadata, ready to be matched against.
struct IndexedWalk {
  explicit IndexedWalk(LiveWalk taken) : walk(std::move(taken)), index(walk.items) {}
  LiveWalk walk;
  LiveWalkIndex index;  // points into `walk.items`, which stay put
};

class ForkedWalks {
 public:
  // `wholeVolume`: the image itself begins with a ReFS volume, which the
  // complete search adopts and needs no walk of. The child shows its walks
  // as JSON lines when `shown` is kJson, and nothing otherwise: it would
  // draw over the scan's line on a terminal.
  ForkedWalks(ImageSource& image, bool wholeVolume, ProgressForm shown = ProgressForm::kNone);
  ForkedWalks(const ForkedWalks&) = delete;
  ForkedWalks& operator=(const ForkedWalks&) = delete;
  // A child whose walks were not taken is killed, so that the collector
  // ends at once.
  ~ForkedWalks();

  // Hands the volume a boot sector the scan read places to the child.
  void Walk(const ImageDevice::SeenBootSector& seen);

  // Whether a partition the child did not walk is to be walked here.
  [[nodiscard]] bool WalkInProcess() const { return place_ != LiveWalkPlace::kBesideOnly; }

  // Once the scan is over: the child finishes the walks it was sent, and
  // they are loaded while the caller copies what the scan committed.
  void EndRequests();

  // The child's walk of the volume placed so; none when it walked none
  // there, failed, or a stop came while it ran. The first call waits for
  // the child to finish every walk it was sent.
  std::unique_ptr<IndexedWalk> Take(std::uint64_t byteOffset, std::uint32_t sectorSize);
  // Whether the next Take waits for a child (one runs, and none was taken).
  [[nodiscard]] bool TakeWaits() { return collector_.State().child.has_value() && !taken_; }

 private:
  static constexpr std::size_t kRequestBytes = 8 + 4;  // image byte, sector size

  // What the collecting thread shares with this one: the child, whose
  // deliveries it reads while this thread sends requests (ForkedChild allows
  // both at once), and the walks it loads, which are this thread's only
  // once the collector is joined.
  struct Collection {
    std::optional<ForkedChild> child;
    std::vector<std::unique_ptr<IndexedWalk>> walks;
    bool collected = false;
    // The collector ends once the child has answered what it was sent: with
    // no more requests coming, that is a bounded wait. A group torn down
    // before its walks were taken kills the child first, which ends it at
    // once.
    void Close() noexcept {
      if (child) child->EndRequests();
    }
  };

  // On the collecting thread, or on the caller's when none could start:
  // each delivery holds whole walks, loaded as they come until the child is
  // done, fails or a stop comes. What it delivered before a failure stands.
  static void Collect(Collection& collection, unsigned number);

  bool wholeVolume_;
  LiveWalkPlace place_;
  bool taken_ = false;
  TaskGroup<Collection> collector_;
};

}  // namespace refsdig::host
