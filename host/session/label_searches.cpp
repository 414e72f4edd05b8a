#include "host/session/label_searches.h"

#include "host/session/library_session.h"
#include "host/session/node_store.h"
#include "host/session/record_listing.h"

namespace refsdig::host {
namespace {

// The progress of a search that is wanted for its label only: it stops the
// walk once a root with a label has come, as the rest of the volume's
// metadata would be read for nothing.
class UntilLabelled final : public IProgress {
 public:
  UntilLabelled(TerminalProgress& shown, const NodeStore& roots) : shown_(shown), roots_(roots) {}
  std::int32_t ReportProgress(ProgressReport* report) override {
    return shown_.ReportProgress(report);
  }
  std::int32_t IsActive() override { return shown_.IsActive(); }
  std::int32_t GetRunState() override {
    for (const CFileSystemNode* root : roots_.Roots())
      if (root->GetVolumeLabel()) return kRunStateStopped;
    return shown_.GetRunState();
  }
  void Reserved4() override {}

 private:
  TerminalProgress& shown_;
  const NodeStore& roots_;
};

}  // namespace

PrimedResults PrimeQuickResults(ImageDevice& device, TerminalProgress& progress) {
  NodeStore roots(NodeStore::Mode::kRootOnly);
  std::optional<QuickSession> quick = QuickSession::Open({device, progress, roots});
  if (!quick) return {};
  const bool started = quick->Search() == 0;
  progress.Finish();
  // A walk that reached no directory (both checkpoints unusable) ends
  // without a failure, and with nothing.
  const bool reached = !roots.Roots().empty() || roots.RefusedCount() != 0;
  return {FirstLabel(roots.Roots()), started && reached};
}

std::optional<std::string> ReadLabel(ImageDevice& device, TerminalProgress& progress) {
  NodeStore roots(NodeStore::Mode::kRootOnly);
  UntilLabelled untilLabelled(progress, roots);
  std::optional<QuickSession> quick = QuickSession::Open({device, untilLabelled, roots});
  if (!quick) return std::nullopt;
  quick->Search();
  progress.Finish();
  return FirstLabel(roots.Roots());
}

}  // namespace refsdig::host
