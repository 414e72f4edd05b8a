#include "host/session/complete_run.h"

#include "host/base/stop_request.h"
#include "host/session/version_collector.h"

namespace refsdig::host {

CompleteRun RunComplete(ImageDevice& device, NodeStore& store, bool assemble,
                        TerminalProgress& progress, bool keepVersions) {
  CompleteRun run;
  std::optional<CompleteSession> search = CompleteSession::Open({device, progress, store});
  if (!search) return run;
  search->Start(keepVersions);
  const std::uint32_t feed = device.Window().sectorsPerFeed;
  const std::uint64_t sectors = device.SectorCount();
  const std::uint64_t sectorSize = device.GetSectorSize();
  for (std::uint64_t first = 0; first < sectors; first += feed) {
    if (StopRequested()) {
      run.interrupted = true;
      break;
    }
    if (!search->Feed(first, feed)) ++run.refusedFeeds;
    // A volume's boot sector, read at a position where its own sectors
    // begin, names the sector size of the whole disk.
    if (const auto& seen = device.FirstBootSector();
        seen && seen->bytesPerSector != sectorSize && seen->imageByte % seen->bytesPerSector == 0) {
      run.restartWithSectorSize = seen->bytesPerSector;
      break;
    }
    const std::uint64_t done = std::min(device.VisibleBytes(), (first + feed) * sectorSize);
    progress.ShowScan(done, device.VisibleBytes());
    PassStopPoint(StopPoint::kSearchStep);
  }
  progress.Finish();
  const std::vector<CSearchedPartitionInfo*>& found = search->Finish(assemble);
  // The versions are plain data the search keeps until its next Start.
  if (IVersionReport* versions = search->VersionReport(); versions && assemble)
    for (CSearchedPartitionInfo* record : found) {
      VersionCollector collector(run.versions[record], device.Window().byteOffset,
                                 static_cast<std::uint32_t>(sectorSize));
      versions->ListVersions(record, &collector);
    }
  run.damage.Add(search->DamageReport());
  run.records = std::move(*search).Close();
  return run;
}

}  // namespace refsdig::host
