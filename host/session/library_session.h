// The one place where the tool makes a search controller of the library:
// through the library's factory, bound at once to the device it reads, the
// progress it reports to and the receiver it hands its nodes to, and
// destroyed with the session. The three are the caller's and outlive the
// session. What the controller hands out (reports, a quick search's record)
// lives as long as the session; a complete search's ranked records become
// the caller's when the session closes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/session/image_device.h"
#include "refsdig/refsdig.h"

namespace refsdig::host {

struct DestroyController {
  void operator()(IFileSystemSearchController* controller) const noexcept { delete controller; }
};
struct DestroyRecord {
  void operator()(CSearchedPartitionInfo* record) const noexcept { delete record; }
};
using OwnedRecord = std::unique_ptr<CSearchedPartitionInfo, DestroyRecord>;

// The ReFS record behind a record of the library; none for another kind.
CReFSSearchedPartitionInfo* AsReFS(CSearchedPartitionInfo* record);

// What a session reads and where it hands its nodes: the caller's.
struct SessionBinding {
  ImageDevice& device;
  IProgress& progress;
  INodeReceiver& receiver;
};

// A quick search of the volume the device shows.
class QuickSession {
 public:
  // None when the library makes no controller (memory ran out).
  static std::optional<QuickSession> Open(const SessionBinding& binding);

  // Walks the volume: 0 on success, also after a stop, else the status.
  std::uint64_t Search();
  // What the last search refused; the controller's.
  [[nodiscard]] IDamageReport* DamageReport() const { return controller_->GetDamageReport(); }
  // The partition the last search made, the controller's; none when it
  // made none.
  [[nodiscard]] const CReFSSearchedPartitionInfo* Record() const;

 private:
  QuickSession(std::unique_ptr<IQuickFileSystemSearchController, DestroyController> controller,
               const SessionBinding& binding)
      : controller_(std::move(controller)),
        device_(&binding.device),
        progress_(&binding.progress) {}

  std::unique_ptr<IQuickFileSystemSearchController, DestroyController> controller_;
  ImageDevice* device_;  // the caller's
  IProgress* progress_;  // the caller's
};

// A complete search over the device, fed range after range in sectors of
// the device's window.
class CompleteSession {
 public:
  // None when the library makes no controller (memory ran out).
  static std::optional<CompleteSession> Open(const SessionBinding& binding);

  // Begins a scan; with `keepVersions` it keeps every version of every item
  // (when the library can), to be listed once it is finished.
  void Start(bool keepVersions);
  // From the next Feed on, reads through `device` (the caller's, showing the
  // sectors the session's device shows) and tells `observer` (the caller's,
  // or none) what each range recognised.
  void ReadThrough(ISectorDevice& device, IRecognitionObserver* observer);
  // Scans `count` sectors from `first`; false when the range was refused or
  // could not be read.
  bool Feed(std::uint64_t first, std::uint64_t count);
  // Ends the scan: the partitions found, ranked, with the trees of their
  // committed items assembled when `assemble`. The search reads the nodes
  // it handed over until here. The records stay the controller's until
  // Close.
  const std::vector<CSearchedPartitionInfo*>& Finish(bool assemble);
  // What the search refused since Start; the controller's.
  [[nodiscard]] IDamageReport* DamageReport() const { return controller_->GetDamageReport(); }
  // The versions kept since Start; none unless it kept them.
  [[nodiscard]] IVersionReport* VersionReport() const { return versions_; }
  // Destroys the controller: the records Finish ranked are the caller's now.
  std::vector<OwnedRecord> Close() &&;

 private:
  explicit CompleteSession(
      std::unique_ptr<ICompleteFileSystemSearchController, DestroyController> controller)
      : controller_(std::move(controller)) {}

  std::unique_ptr<ICompleteFileSystemSearchController, DestroyController> controller_;
  IVersionReport* versions_ = nullptr;  // the controller's
  std::vector<CSearchedPartitionInfo*> found_;
};

}  // namespace refsdig::host
