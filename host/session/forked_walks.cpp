/*
 * Starts one child process for the walks, feeds it twelve-byte requests and loads the answers on a
 * collecting thread. The constructor forks first and starts the thread second, because the fork is
 * refused once a second thread exists. Walk then sends places while the scan runs, EndRequests
 * closes the sending side, and Take joins the thread before it touches the loaded walks. Where no
 * child was started, Walk sends nothing and Take returns null.
 */
#include "host/session/forked_walks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "host/base/stop_request.h"
#include "host/base/terminal_progress.h"
#include "host/image/boot_sector_probe.h"
#include "host/session/quick_listing.h"

namespace refsdig::host {

namespace {

// Copied into each ForkedWalks as it is built, so a later choice leaves existing ones as they are.
LiveWalkPlace chosenPlace = LiveWalkPlace::kBesideAndAfter;

}  // namespace

void ChooseLiveWalkPlace(LiveWalkPlace place) { chosenPlace = place; }

// Leaves byteOffset and sectorSize for the caller to fill in, since the outcome is not asked where
// the partition lies.
LiveWalk WalkFactsOf(const SearchOutcome& walk) {
  LiveWalk facts;
  facts.walked = !walk.partitions.empty();
  facts.failureReason = walk.failureReason;
  facts.interrupted = walk.interrupted;
  facts.failedReads = walk.failedReads;
  if (facts.walked) facts.label = walk.partitions.front().label;
  return facts;
}

ForkedWalks::ForkedWalks(ImageSource& image, bool wholeVolume, ProgressForm shown)
    : wholeVolume_(wholeVolume), place_(chosenPlace) {
  // Only sources read by position alone: a container's library may keep a
  // file position that the child would share.
  if (place_ == LiveWalkPlace::kAfterOnly || (image.Kind() != "raw" && image.Kind() != "split"))
    return;
  std::optional<ForkedChild> child = ForkedChild::Start(
      [&image, shown](int requests, const ForkedChild::Deliver& deliver) {
        TerminalProgress progress(shown == ProgressForm::kJson ? shown : ProgressForm::kNone);
        std::array<std::uint8_t, kRequestBytes> request{};
        // Receive turns false when the parent ends its requests, and that is the normal way out:
        // the work then returns true and the done note is sent.
        while (ForkedChild::Receive(requests, request)) {
          Placement placement;
          // Same layout as Walk writes: the offset in bytes 0 to 7, the sector size in bytes 8 to
          // 11. Both sides are one program, so native byte order will do.
          std::memcpy(&placement.byteOffset, request.data(), 8);
          std::memcpy(&placement.sectorSize, request.data() + 8, 4);
          progress.NameWalks({"live walk", std::nullopt, placement.byteOffset});
          const SearchOutcome walk = RunQuickListing(image, placement, progress);
          LiveWalk facts = WalkFactsOf(walk);
          facts.byteOffset = placement.byteOffset;
          // Take compares against this chosen size, not against the size that was requested.
          facts.sectorSize = ChooseSectorSize(image, placement.byteOffset, placement.sectorSize);
          static const ItemList kNone;
          // Each walk goes back as soon as it is made, to be loaded while
          // the scan goes on.
          if (!deliver(SaveLiveWalk(
                  facts, walk.partitions.empty() ? kNone : walk.partitions.front().tree.Items())))
            return false;
          // Checked after the delivery, so a walk cut short by a stop is still handed back.
          if (StopRequested()) break;
        }
        return true;
      },
      shown == ProgressForm::kJson);
  if (!child) return;
  collector_.State().child.emplace(std::move(*child));
  // The walks are loaded and indexed as they come, on a thread of this
  // process's own; it forks no more. Without a thread the first Take
  // collects them.
  collector_.Start(Collect, 0);
}

ForkedWalks::~ForkedWalks() {
  std::optional<ForkedChild>& child = collector_.State().child;
  // Must run before the members are destroyed: the kill closes the child's end of the channel,
  // which wakes a collector still waiting for a note.
  if (child && !taken_) child->Kill();
}

void ForkedWalks::Walk(const ImageDevice::SeenBootSector& seen) {
  std::optional<ForkedChild>& child = collector_.State().child;
  if (!child || (seen.imageByte == 0 && wholeVolume_)) return;
  std::array<std::uint8_t, kRequestBytes> request{};
  std::memcpy(request.data(), &seen.imageByte, 8);
  std::memcpy(request.data() + 8, &seen.bytesPerSector, 4);
  // The result may be ignored: a request that could not be sent just leaves no walk for Take to
  // find.
  child->Send(request);
}

void ForkedWalks::EndRequests() { collector_.State().Close(); }

std::unique_ptr<IndexedWalk> ForkedWalks::Take(std::uint64_t byteOffset, std::uint32_t sectorSize) {
  taken_ = true;
  collector_.Join();
  Collection& collection = collector_.State();
  // Does nothing if the thread already collected; otherwise the waiting happens here. The requests
  // should have been ended by now, as a child still expecting more sends no done note.
  Collect(collection, 0);
  std::vector<std::unique_ptr<IndexedWalk>>& walks = collection.walks;
  const auto walk = std::find_if(walks.begin(), walks.end(), [&](const auto& w) {
    return w->walk.byteOffset == byteOffset && w->walk.sectorSize == sectorSize;
  });
  if (walk == walks.end()) return nullptr;
  std::unique_ptr<IndexedWalk> taken = std::move(*walk);
  // Each walk is given out once; asking again for the same place yields null unless the child
  // walked it twice.
  walks.erase(walk);
  return taken;
}

void ForkedWalks::Collect(Collection& collection, unsigned) {
  std::optional<ForkedChild>& child = collection.child;
  if (!child || collection.collected) return;
  // Set before the waiting starts, so that a later call does not wait again on a child that has
  // finished or failed.
  collection.collected = true;
  try {
    std::uint64_t loaded = 0;
    while (const std::optional<ForkedChild::Delivery> delivery =
               child->AwaitDelivery(StopRequested)) {
      // Delivery counts are running totals. With 300 bytes loaded and a note of 500, the first 500
      // are mapped and the 200 after byte 300 parsed. The done note repeats the last total, so it
      // loads nothing.
      if (delivery->bytes > loaded) {
        const std::optional<ForkedChild::Bytes> bytes = child->Delivered(delivery->bytes);
        if (!bytes) break;
        std::optional<std::vector<LiveWalk>> walks = LoadLiveWalks(bytes->View().subspan(loaded));
        if (!walks) break;
        for (LiveWalk& walk : *walks)
          collection.walks.push_back(std::make_unique<IndexedWalk>(std::move(walk)));
        loaded = delivery->bytes;
      }
      if (delivery->done) break;
    }
  } catch (const std::bad_alloc&) {
    // What is not loaded is walked after the scan.
    collection.walks.clear();
  }
}

}  // namespace refsdig::host
