/*
 * Opens the library's quick and complete search controllers and drives them for the host. A quick
 * session passes its device and progress with each search, while a complete session sets them once
 * on the controller and then goes through Start, Feed for each range, Finish and Close. The
 * records Finish gathers are kept as plain pointers until Close gives each an owner.
 */
#include "host/session/library_session.h"

namespace refsdig::host {

CReFSSearchedPartitionInfo* AsReFS(CSearchedPartitionInfo* record) {
  // The run-time type names are the library's own; its kind code is not.
  if (!record || record->GetFileSystemKind() != kReFSKind) return nullptr;
  return static_cast<CReFSSearchedPartitionInfo*>(record);
}

std::optional<QuickSession> QuickSession::Open(const SessionBinding& binding) {
  // Starts null, so a factory that makes nothing is seen as a failure below.
  IQuickFileSystemSearchController* made = nullptr;
  KyCreateReFSQuickSearcher(&made);
  std::unique_ptr<IQuickFileSystemSearchController, DestroyController> controller(made);
  if (!controller) return std::nullopt;
  controller->SetNodeReceiver(&binding.receiver);
  return QuickSession(std::move(controller), binding);
}

std::uint64_t QuickSession::Search() { return controller_->Search(device_, progress_); }

// Only the vector is local; the record it points to belongs to the controller. Null also when the
// first record is not ReFS.
const CReFSSearchedPartitionInfo* QuickSession::Record() const {
  std::vector<CSearchedPartitionInfo*> found;
  controller_->GetFoundPartitions(found);
  return found.empty() ? nullptr : AsReFS(found.front());
}

std::optional<CompleteSession> CompleteSession::Open(const SessionBinding& binding) {
  ICompleteFileSystemSearchController* made = nullptr;
  KyCreateReFSSearcher(&made);
  std::unique_ptr<ICompleteFileSystemSearchController, DestroyController> controller(made);
  if (!controller) return std::nullopt;
  controller->SetNodeReceiver(&binding.receiver);
  controller->SetDevice(&binding.device);
  controller->SetSectorsPerFeed(static_cast<std::int32_t>(binding.device.Window().sectorsPerFeed));
  controller->SetProgress(&binding.progress);
  return CompleteSession(std::move(controller));
}

void CompleteSession::Start(bool keepVersions) {
  // Stays null when versions are not wanted or the library offers no report, so VersionReport
  // never shows those of an earlier scan.
  versions_ = keepVersions ? controller_->GetVersionReport() : nullptr;
  if (versions_) versions_->SetKeepVersions(1);
  found_.clear();
  controller_->Start();
}

void CompleteSession::ReadThrough(ISectorDevice& device, IRecognitionObserver* observer) {
  controller_->SetDevice(&device);
  controller_->SetRecognitionObserver(observer);
}

bool CompleteSession::Feed(std::uint64_t first, std::uint64_t count) {
  return controller_->Feed(first, count) != 0;
}

// The returned list is the session's own: the next Start or Close empties it.
const std::vector<CSearchedPartitionInfo*>& CompleteSession::Finish(bool assemble) {
  controller_->GetFoundPartitions(found_);
  if (assemble) controller_->AssembleTrees(found_);
  // The search still reads the nodes the host took until its Reset.
  controller_->Reset();
  return found_;
}

std::vector<OwnedRecord> CompleteSession::Close() && {
  // Room first: once the controller is gone every record must find an owner.
  std::vector<OwnedRecord> records;
  // Should this throw, the controller still owns the records. Afterwards, with 3 found, the 3
  // emplacements below need no memory and cannot lose one.
  records.reserve(found_.size());
  controller_.reset();
  // The report belonged to the controller just destroyed.
  versions_ = nullptr;
  for (CSearchedPartitionInfo* record : found_) records.emplace_back(record);
  found_.clear();
  return records;
}

}  // namespace refsdig::host
