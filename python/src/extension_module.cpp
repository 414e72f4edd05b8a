// refsdig._refsdig: the tool's layers as Python sees them. Images open
// through host/image, the searches run through host/session, their items
// come from host/items and recovery is host/recovery's, each as the tool
// runs it; the refsdig package turns these plain values into its own
// classes. Every failure the tool would print becomes an exception with the
// same words; long runs go without the GIL and report to the caller's
// callback (search_progress.h).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/base/terminal_progress.h"
#include "host/image/boot_sector_probe.h"
#include "host/image/image_source.h"
#include "host/image/partition_table.h"
#include "host/image/volume_choice.h"
#include "host/items/file_layout.h"
#include "host/items/found_versions.h"
#include "host/items/partition_listing.h"
#include "host/items/reallocated_runs.h"
#include "host/recovery/recovery.h"
#include "host/session/complete_listing.h"
#include "host/session/complete_run.h"
#include "host/session/damage_tally.h"
#include "host/session/quick_listing.h"
#include "host/session/saved_scan.h"
#include "search_progress.h"

namespace py = pybind11;
using namespace refsdig::host;

namespace refsdig::python {
namespace {

// The exceptions, each a subclass of refsdig.Error in Python.
struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Raised by VolumeAt with ChooseVolume's own words when no starting byte could be settled on.
struct VolumeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Raised by Finished for an outcome that has an error and no partitions, and by CompleteSearch
// when an uninterrupted run ends with none.
struct SearchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// LoadSavedScan raises it in three cases: the file cannot be read, the image cannot be stamped, or
// the two stamps differ.
struct ScanFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Carries the summary's error text alone; the counts gathered up to then are dropped with the
// summary.
struct RecoveryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Names from disk are UTF-8 that may be invalid: undecodable bytes become
// surrogates, as os.fsdecode makes them, so os.fsencode gives them back.
py::str NameOf(const std::string& text) {
  // The byte 0xFF, which UTF-8 has no use for, becomes U+DCFF here. Creating the string needs the
  // GIL, so names are converted after a search has come back, not inside it.
  PyObject* decoded =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  // A null result means Python has already set its exception; error_already_set picks that one up
  // instead of making another.
  if (!decoded) throw py::error_already_set();
  // The decoder returns a new reference, which the py::str takes over. Borrowing it would add a
  // second reference that nobody gives back.
  return py::reinterpret_steal<py::str>(decoded);
}

// An open image as Python holds it. OpenImageOrRaise builds it after checking the source, so the
// methods use `source` without a null test. The mutex sits behind a pointer because a std::mutex
// cannot move, and an Image has to be moved into its Python object.
struct Image {
  std::unique_ptr<ImageSource> source;
  std::vector<std::string> warnings;
  // The path as the caller gave it, kept for messages; reads go through `source`.
  std::string path;
  // The container libraries keep one position and one cache per handle:
  // Python threads that read one image, or search it, take turns.
  std::unique_ptr<std::mutex> turn = std::make_unique<std::mutex>();
};

// A search's outcome, shared by every partition and item taken from it.
using Outcome = std::shared_ptr<SearchOutcome>;

// A light handle: the shared outcome plus a position in it, not a copy of the listing. Holding one
// partition in Python therefore keeps the whole outcome alive, and the index stays good because
// nothing here adds or removes partitions once the outcome is shared.
struct Partition {
  Outcome outcome;
  std::size_t index = 0;
  // The subscript is unchecked. PartitionsOf makes indexes from the vector's own size, and
  // Recovery tests its index before building a handle.
  [[nodiscard]] const PartitionListing& Listing() const { return outcome->partitions[index]; }
};

// Copies an item into plain Python values. LayoutOf reads "size" and "runs" back out of such a
// dict, so those two keys and the shape of a run must change in both places together.
py::dict ItemDict(const Item& item) {
  py::dict d;
  d["id"] = item.id;
  d["parent_id"] = item.parentId;
  d["name"] = NameOf(item.name);
  d["size"] = item.size;
  d["attributes"] = item.attributes;
  d["state"] = StateName(item.state);
  d["reallocated_clusters"] = item.reallocatedClusters;
  d["created"] = item.created;
  d["modified"] = item.modified;
  d["changed"] = item.changed;
  d["accessed"] = item.accessed;
  // A run of 8 clusters from cluster 100 becomes (100, 8), and a sparse run of 8 becomes (None,
  // 8), so the kSparseRun marker does not leak into Python as a cluster number.
  py::list runs;
  for (const ClusterRun& run : item.runs)
    runs.append(py::make_tuple(
        run.first == kSparseRun ? py::object(py::none()) : py::int_(run.first), run.count));
  d["runs"] = runs;
  return d;
}

// `work` without the GIL, so that other Python threads run meanwhile and
// a run's callback can take it.
template <typename Work>
auto Unlocked(Work&& work) {
  // The GIL comes back when this goes out of scope, after the result has been built. `work` must
  // therefore neither touch Python objects nor return one.
  py::gil_scoped_release released;
  return work();
}
// The same, with the image to itself; the wait for it is without the GIL.
template <typename Work>
auto Exclusive(Image& image, Work&& work) {
  // The GIL must go before the mutex is asked for. A running search holds the mutex while the
  // trigger takes the GIL for its callback; a thread waiting here with the GIL still held would
  // block that callback, and both would wait forever.
  py::gil_scoped_release released;
  // Declared second, so it is destroyed first: the image is free again before this thread starts
  // waiting for the GIL.
  const std::lock_guard<std::mutex> guard(*image.turn);
  return work();
}

// The common end of the three searches, called with the GIL held and the run still alive. An
// exception from the callback or a Ctrl-C comes first, ahead of anything the outcome says.
Outcome Finished(SearchOutcome&& found, ProgressRun& run) {
  run.RaiseIfFailed();
  auto outcome = std::make_shared<SearchOutcome>(std::move(found));
  // The library's nodes are not needed once the items are copied out.
  outcome->copiedFrom.reset();
  // An error beside at least one partition is not raised: the caller gets what was found and can
  // read the text from the outcome's `error`.
  if (!outcome->error.empty() && outcome->partitions.empty()) throw SearchError(outcome->error);
  return outcome;
}

Image OpenImageOrRaise(const std::string& path) {
  // No Image exists yet, so there is no turn to take; giving up the GIL is enough.
  OpenedImage opened = Unlocked([&] { return OpenImage(path); });
  if (!opened.source) throw ImageError(opened.error);
  return Image{std::move(opened.source), std::move(opened.warnings), path};
}

// Returns None when the source reports no count, and fewer bytes than asked for when the read is
// short: 4096 wanted and 1000 read gives 1000 bytes. The full length is allocated beforehand,
// whatever the image can supply.
py::object ReadAt(Image& image, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  // The read fills a C++ string rather than a Python bytes object, because it runs without the
  // GIL.
  const std::optional<std::size_t> read = Exclusive(image, [&] {
    return image.source->ReadAt(
        offset, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), length));
  });
  if (!read) return py::none();
  // Cuts off the zeros the buffer was filled with, which would otherwise look like data read from
  // the image.
  bytes.resize(*read);
  return py::bytes(bytes);
}

// Returns None when no table was read. The table is a C++ value by the time the GIL is back, so
// building the dicts below does not hold up other users of the image.
py::object TableOf(Image& image, std::uint32_t sectorSize) {
  const std::optional<PartitionTable> table =
      Exclusive(image, [&] { return ReadPartitionTable(*image.source, sectorSize); });
  if (!table) return py::none();
  py::dict d;
  d["kind"] = table->kind;
  d["disk_id"] = table->diskId;
  d["sector_size"] = table->sectorSize;
  d["notes"] = table->notes;
  py::list entries;
  for (const TableEntry& entry : table->entries) {
    py::dict e;
    e["number"] = entry.number;
    e["first_sector"] = entry.firstSector;
    e["sector_count"] = entry.sectorCount;
    e["type"] = entry.type;
    e["type_name"] = entry.typeName;
    // Entry names get the lenient decoding of NameOf; `type_name` above goes through pybind11's
    // ordinary conversion, which raises on invalid UTF-8.
    e["name"] = NameOf(entry.name);
    e["extended"] = entry.extended;
    e["past_image_end"] = entry.pastImageEnd;
    // Python learns whether the entry has a `refs` value, not what is in it.
    e["refs"] = entry.refs.has_value();
    e["byte_offset"] = table->ByteOf(entry);
    entries.append(e);
  }
  d["entries"] = entries;
  return d;
}

// Where the volume to read begins, chosen as the tool's -o, -b and
// --partition-table-entry choose it, with the note said when the user did
// not choose.
py::tuple VolumeAt(Image& image, std::optional<std::uint64_t> offsetSectors,
                   std::uint32_t sectorSize, std::optional<int> tableEntry) {
  const VolumeRequest request{offsetSectors, sectorSize, tableEntry};
  // Reading the table and choosing from it share one turn. The lambda calls the host functions
  // directly, since TableOf would lock the same non-recursive mutex a second time.
  const VolumeChoice choice = Exclusive(image, [&] {
    std::optional<PartitionTable> table;
    if (!request.offsetSectors)
      table = ReadPartitionTable(*image.source, TableSectorSize(request, *image.source));
    // With an explicit offset `table` is still empty here, so a damaged or absent partition table
    // cannot get in the way of a caller who knows the place.
    return ChooseVolume(request, *image.source, table);
  });
  // Thrown out here, not in the lambda, so the image's turn is over and the GIL is held when the
  // exception is made.
  if (!choice.byte) throw VolumeError(choice.problem);
  return py::make_tuple(*choice.byte, choice.note);
}

// Probes the boot sector for a progress total, then runs the search. The probe comes before the
// ProgressRun and so counts no steps.
Outcome QuickSearch(Image& image, std::uint64_t byteOffset, std::uint32_t sectorSize,
                    py::object callback) {
  const BootSectorCheck boot =
      Exclusive(image, [&] { return ProbeBootSector(*image.source, byteOffset); });
  // Stays empty when the probe yields no info; the search still runs, and the callback sees a
  // total of None.
  std::optional<std::uint64_t> blocks;
  if (boot.info) blocks = boot.info->BlockCount();
  // The process-wide turn is taken here and the image's turn after it. The other searches and the
  // recovery keep this order; mixing the two orders could leave two threads each holding what the
  // other wants.
  ProgressRun run(std::move(callback), "quick search", blocks);
  // Steps reach the callback through the installed trigger and the current ProgressRun, not
  // through the TerminalProgress handed to the search.
  SearchOutcome found = Exclusive(image, [&] {
    TerminalProgress quiet(true);
    return RunQuickListing(*image.source, Placement{byteOffset, sectorSize}, quiet);
  });
  // `run` has to outlive this call, because it holds the exception Finished may raise. Its
  // destructor then clears the stop and passes the turn on.
  return Finished(std::move(found), run);
}

// Searches the whole image, or one partition when `partition` is given, and refuses to return an
// empty result from a run that was not interrupted.
Outcome CompleteSearch(Image& image, std::uint32_t sectorSize, std::optional<int> partition,
                       bool versions, py::object callback) {
  // The whole-image scan reads the image in ranges of kFeedBytes; a
  // partition searched again where it lies has a window of its own.
  std::optional<std::uint64_t> ranges;
  // Rounds up so that a last partial range counts: a size of 10 with ranges of 4 gives (10 + 3) /
  // 4 = 3. With a partition given the total stays None.
  if (!partition) ranges = (image.source->Size() + kFeedBytes - 1) / kFeedBytes;
  ProgressRun run(std::move(callback), "complete search", ranges);
  SearchOutcome found = Exclusive(image, [&] {
    TerminalProgress quiet(true);
    return RunCompleteListing(*image.source, sectorSize, true, partition, quiet, versions);
  });
  // Comes before the emptiness test below, so a callback's exception or the search's own error is
  // reported rather than the general message.
  Outcome outcome = Finished(std::move(found), run);
  // A listing of nothing would pass for an empty volume.
  if (outcome->partitions.empty() && !outcome->interrupted)
    throw SearchError("the complete search found no ReFS partition in " + image.path);
  // An interrupted run may arrive here without partitions; its `interrupted` flag tells the caller
  // why the list is empty.
  return outcome;
}

// The complete search of a single volume whose start the caller already knows, for instance from
// VolumeAt.
Outcome VolumeSearch(Image& image, std::uint64_t byteOffset, std::uint32_t sectorSize,
                     py::object callback) {
  // The stage text equals CompleteSearch's, so a callback cannot tell the two apart by it, and
  // there is no total to measure against.
  ProgressRun run(std::move(callback), "complete search", std::nullopt);
  SearchOutcome found = Exclusive(image, [&] {
    TerminalProgress quiet(true);
    return RunVolumeSearch(*image.source, Placement{byteOffset, sectorSize}, true, quiet);
  });
  return Finished(std::move(found), run);
}

// Restores an outcome without searching, but not before the image's stamp has been compared with
// the saved one: clusters and offsets from another image would point at unrelated data. Finished
// is not used, so an error stored in the outcome is left for the caller to read.
Outcome LoadSavedScan(Image& image, const std::string& scanPath) {
  std::string problem;
  // Reads the scan file and not the image, so a search running on the image does not delay it.
  std::optional<SavedScan> saved = Unlocked([&] { return ReadScanFile(scanPath, problem); });
  if (!saved)
    throw ScanFileError("the saved scan " + scanPath + " " + problem + "; run scan --save again");
  // The stamp is taken from the image itself and needs its turn. `problem` is reused for the
  // reason if it fails.
  const std::optional<ImageStamp> stamp =
      Exclusive(image, [&] { return StampImage(*image.source, problem); });
  if (!stamp)
    throw ScanFileError(image.path + " cannot be matched with the saved scan " + scanPath + ": " +
                        problem);
  // An empty text means the stamps agree. Otherwise the text completes the sentence after "it", so
  // its wording and this message belong together.
  if (const std::string difference = StampDifference(saved->stamp, *stamp); !difference.empty())
    throw ScanFileError(image.path + " is not the image the saved scan " + scanPath +
                        " was made from: it " + difference);
  auto outcome = std::make_shared<SearchOutcome>(std::move(saved->outcome));
  outcome->copiedFrom.reset();
  return outcome;
}

// Makes new handles at every call, so reading `partitions` twice gives distinct Python objects
// over the same listings.
std::vector<Partition> PartitionsOf(const Outcome& outcome) {
  std::vector<Partition> partitions;
  for (std::size_t i = 0; i < outcome->partitions.size(); ++i) partitions.push_back({outcome, i});
  return partitions;
}

// Three renderings of one tally, worked out afresh whenever the property is read.
py::dict DamageOf(const Outcome& outcome) {
  py::dict d;
  d["summary"] = DamageSummary(outcome->damage);
  d["lines"] = DamageLines(outcome->damage);
  d["json"] = DamageJsonLine(outcome->damage);
  return d;
}

// Guards the tree lookups that take an index from Python. A negative number cast to std::size_t
// turns into a huge one and fails this test as well.
std::size_t CheckedIndex(const Partition& partition, std::size_t index) {
  if (index >= partition.Listing().tree.Items().size()) throw py::index_error("no such item");
  return index;
}

// Children of an item, of the root (None) or of the orphans (-1).
std::vector<std::size_t> ChildrenOf(const Partition& partition, std::optional<std::int64_t> index) {
  const FileTree& tree = partition.Listing().tree;
  if (!index) return tree.RootChildren();
  // -1 must be tested before the general refusal of negatives below. ParentOf, `path` and Recovery
  // use the same number for the orphans.
  if (*index == -1) return tree.OrphanChildren();
  if (*index < 0) throw py::index_error("no such item");
  return tree.ChildrenOf(CheckedIndex(partition, static_cast<std::size_t>(*index)));
}

// Where an item hangs: None for the root, -1 for the orphans, else its index.
py::object ParentOf(const Partition& partition, std::size_t index) {
  const std::size_t parent =
      partition.Listing().tree.EntryAt(CheckedIndex(partition, index)).parent;
  // Both markers are std::size_t values inside the tree; they are translated so that the answer
  // can be passed straight back to ChildrenOf.
  if (parent == FileTree::kNone) return py::none();
  if (parent == FileTree::kOrphans) return py::int_(-1);
  return py::int_(parent);
}

// Takes an item's dict rather than its index, so the dicts from VersionsOf can be laid out just
// like those of current items. A missing key raises KeyError.
py::list LayoutOf(const Partition& partition, const py::dict& values) {
  // Filled with size and runs alone; the other fields keep their defaults.
  Item item;
  item.size = values["size"].cast<std::uint64_t>();
  for (const py::handle run : values["runs"].cast<py::list>()) {
    const auto pair = run.cast<py::tuple>();
    // The reverse of ItemDict: None turns back into kSparseRun.
    item.runs.push_back(ClusterRun{pair[0].is_none() ? kSparseRun : pair[0].cast<std::int64_t>(),
                                   pair[1].cast<std::uint64_t>()});
  }
  // The geometry is this partition's, so the dict must come from the same partition or the image
  // offsets will be wrong.
  const FileLayout layout = LayOut(item, partition.Listing().geometry);
  py::list runs;
  // Gives (file offset, length, image offset), with None as the last value where the run has no
  // place in the image.
  for (const ByteRun& run : layout.runs)
    runs.append(py::make_tuple(
        run.fileOffset, run.length,
        run.imageOffset ? py::object(py::int_(*run.imageOffset)) : py::object(py::none())));
  return runs;
}

py::list VersionsOf(const Partition& partition, std::size_t index) {
  const PartitionListing& listing = partition.Listing();
  const Item& item = listing.tree.ItemAt(CheckedIndex(partition, index));
  py::list versions;
  // Versions are filed under the item's id, not its index in the tree. An item without an entry
  // gives an empty list, not an error.
  const auto found = listing.versions.find(item.id);
  if (found == listing.versions.end()) return versions;
  for (const FoundVersion& version : found->second.versions) {
    // Starting from ItemDict gives a version the same keys as an item; the keys added below must
    // not reuse one of those names.
    py::dict v = ItemDict(version.item);
    v["number"] = version.number;
    v["chosen"] = version.chosen;
    v["intact"] = version.intact;
    // The state depends on the current item as well as the version, hence both arguments.
    v["version_state"] = VersionStateName(item, version);
    py::list places;
    for (const VersionSighting& place : version.places)
      places.append(
          py::make_tuple(place.blockNumber, place.imageByte, place.sequence, place.inFreeSpace));
    v["places"] = places;
    v["places_not_kept"] = version.placesNotKept;
    versions.append(v);
  }
  return versions;
}

// Checks its arguments first, then takes the two turns and recovers. Bad arguments thus fail at
// once instead of waiting behind another run.
py::dict Recovery(Image& image, const Outcome& outcome, const std::string& outDir,
                  const std::string& only, std::optional<std::size_t> partition,
                  std::optional<std::int64_t> from, bool allVersions,
                  std::optional<std::uint32_t> version, py::object callback) {
  // The match is exact, so "Deleted" raises ValueError.
  const Only which = only == "deleted" ? Only::kDeleted
                     : only == "live"  ? Only::kLive
                     : only == "all"   ? Only::kAll
                                     : throw py::value_error("only is 'all', 'deleted' or 'live'");
  // With one entry, the recovery takes that entry's partition alone, as the
  // tool's own recover does; the outcome itself is left as it is.
  std::vector<PartitionListing> one;
  // Stays empty unless both `partition` and `from` are given: an index means something within one
  // partition's tree, so `from` has no effect alone.
  std::optional<std::size_t> entry;
  if (partition) {
    // Must precede the copy and the Partition handle below, since both subscript the vector
    // unchecked.
    if (*partition >= outcome->partitions.size()) throw py::index_error("no such partition");
    // The copy keeps the items in their order, so an entry checked against the original's tree is
    // equally valid in the copy.
    one.push_back(outcome->partitions[*partition]);
    if (from)
      entry = *from == -1
                  ? FileTree::kOrphans
                  : CheckedIndex(Partition{outcome, *partition}, static_cast<std::size_t>(*from));
  }
  ProgressRun run(std::move(callback), "recovery", std::nullopt);
  const RecoverySummary summary = Exclusive(image, [&] {
    return Recover(*image.source, partition ? one : outcome->partitions, outDir, which, entry,
                   outcome->interrupted, VersionsToRecover{allVersions, version}, nullptr);
  });
  // A Python exception takes precedence over the summary, whose error might merely be a result of
  // the stop.
  run.RaiseIfFailed();
  // Only this text raises. `interrupted`, `fatal` and the failure counts go back in the dict, for
  // the caller to examine.
  if (!summary.error.empty()) throw RecoveryError(summary.error);
  py::dict d;
  d["selected"] = summary.selected;
  d["files"] = summary.files;
  d["complete"] = summary.complete;
  // The key is "short" although the field is `incomplete`.
  d["short"] = summary.incomplete;
  d["overwritten"] = summary.overwritten;
  d["partly_overwritten"] = summary.partlyOverwritten;
  d["partly_unreadable"] = summary.partlyUnreadable;
  d["failed"] = summary.failed;
  d["bytes"] = summary.bytes;
  d["interrupted"] = summary.interrupted;
  d["fatal"] = summary.fatal;
  return d;
}

}  // namespace
}  // namespace refsdig::python

PYBIND11_MODULE(_refsdig, m) {
  using namespace refsdig::python;
  m.doc() = "The refsdig tool's layers; the refsdig package is the API to use.";
  // Records the importing process's id. The trigger compares ids at each stop point and does
  // nothing in a process with another one.
  InstallPythonTrigger();
  m.attr("version") = REFSDIG_VERSION;

  // Created first because the five types below take it as their base. This makes the Python class
  // without a translation from C++, so a bare std::runtime_error, such as ProgressRun's refusal of
  // a nested run, arrives as RuntimeError and not as Error.
  static py::exception<std::runtime_error> error(m, "Error");
  // Registration adds the translation that turns the C++ type into its Python class. The five are
  // siblings, so their order does not matter.
  py::register_exception<ImageError>(m, "ImageError", error.ptr());
  py::register_exception<VolumeError>(m, "VolumeError", error.ptr());
  py::register_exception<SearchError>(m, "SearchError", error.ptr());
  py::register_exception<ScanFileError>(m, "ScanFileError", error.ptr());
  py::register_exception<RecoveryError>(m, "RecoveryError", error.ptr());

  // Has to be registered for ProgressRun::Step to hand its point to the callback. pybind11 copies
  // the point, so one that a callback keeps does not change as the run goes on.
  py::class_<ProgressPoint>(m, "Progress", "Where a search or a recovery has got to.")
      .def_readonly("stage", &ProgressPoint::stage)
      .def_readonly("steps", &ProgressPoint::steps)
      .def_readonly("total", &ProgressPoint::total)
      .def("__repr__", [](const ProgressPoint& p) {
        // Prints "Progress(recovery, 3)" without a total and "Progress(quick search, 3 of 10)"
        // with one.
        return "Progress(" + p.stage + ", " + std::to_string(p.steps) +
               (p.total ? " of " + std::to_string(*p.total) : std::string()) + ")";
      });

  // No constructor is bound, so Python gets an Image through `open`, which guarantees a source.
  py::class_<Image>(m, "Image")
      .def_static("open", &OpenImageOrRaise, py::arg("path"))
      .def_property_readonly("size", [](const Image& i) { return i.source->Size(); })
      .def_property_readonly("kind", [](const Image& i) { return i.source->Kind(); })
      .def_property_readonly("native_sector_size",
                             [](const Image& i) { return i.source->NativeSectorSize(); })
      .def_readonly("warnings", &Image::warnings)
      .def_readonly("path", &Image::path)
      .def("read_at", &ReadAt, py::arg("offset"), py::arg("length"))
      .def("partition_table", &TableOf, py::arg("sector_size") = 0)
      .def("volume_at", &VolumeAt, py::arg("offset_sectors"), py::arg("sector_size"),
           py::arg("table_entry"));

  // The shared_ptr holder must match the Outcome alias: it lets the Python object and the
  // Partition handles own the same outcome together.
  py::class_<SearchOutcome, std::shared_ptr<SearchOutcome>>(m, "Outcome")
      .def_property_readonly("partitions", [](const Outcome& o) { return PartitionsOf(o); })
      .def_readonly("interrupted", &SearchOutcome::interrupted)
      .def_readonly("error", &SearchOutcome::error)
      .def_readonly("notes", &SearchOutcome::notes)
      .def_readonly("warnings", &SearchOutcome::warnings)
      .def_readonly("failed_reads", &SearchOutcome::failedReads)
      .def_readonly("sector_size_note", &SearchOutcome::sectorSizeNote)
      .def_readonly("incomplete", &SearchOutcome::incomplete)
      .def_property_readonly("damage", &DamageOf);

  py::class_<Partition>(m, "Partition")
      .def_property_readonly("number", [](const Partition& p) { return p.Listing().number; })
      .def_property_readonly("first_sector",
                             [](const Partition& p) { return p.Listing().firstSector; })
      .def_property_readonly("size_sectors",
                             [](const Partition& p) { return p.Listing().sizeSectors; })
      .def_property_readonly("block_count",
                             [](const Partition& p) { return p.Listing().blockCount; })
      .def_property_readonly("bytes_per_sector",
                             [](const Partition& p) { return p.Listing().bytesPerSector; })
      .def_property_readonly("sectors_per_block",
                             [](const Partition& p) { return p.Listing().sectorsPerBlock; })
      .def_property_readonly("label",
                             [](const Partition& p) -> py::object {
                               // A missing label gives None, which keeps it distinct from a label
                               // that is present but empty.
                               const auto& label = p.Listing().label;
                               return label ? py::object(NameOf(*label)) : py::none();
                             })
      .def_property_readonly("score", [](const Partition& p) { return p.Listing().score; })
      .def_property_readonly("source_flags",
                             [](const Partition& p) { return p.Listing().sourceFlags; })
      .def_property_readonly("adopted", [](const Partition& p) { return p.Listing().adopted; })
      .def_property_readonly("files", [](const Partition& p) { return p.Listing().files; })
      .def_property_readonly("directories",
                             [](const Partition& p) { return p.Listing().directories; })
      .def_property_readonly("reallocated_files",
                             [](const Partition& p) { return p.Listing().reallocatedFiles; })
      .def_property_readonly("image_offset",
                             [](const Partition& p) { return p.Listing().geometry.imageOffset; })
      .def_property_readonly("cluster_bytes",
                             [](const Partition& p) { return p.Listing().geometry.clusterBytes; })
      .def_property_readonly("versions_kept",
                             [](const Partition& p) { return p.Listing().versionsKept; })
      .def_property_readonly("item_count",
                             [](const Partition& p) { return p.Listing().tree.Items().size(); })
      .def("item",
           [](const Partition& p, std::size_t i) {
             // Builds a new dict per call; changing it in Python leaves the tree as it was.
             return ItemDict(p.Listing().tree.ItemAt(CheckedIndex(p, i)));
           })
      .def("children", &ChildrenOf, py::arg("index"))
      .def("parent", &ParentOf, py::arg("index"))
      .def("path",
           [](const Partition& p, std::int64_t i) {
             // The orphans' marker is handled before CheckedIndex, which would take it for an
             // index out of range.
             if (i == -1) return NameOf(p.Listing().tree.PathOf(FileTree::kOrphans));
             if (i < 0) throw py::index_error("no such item");
             return NameOf(p.Listing().tree.PathOf(CheckedIndex(p, static_cast<std::size_t>(i))));
           })
      .def("find_id",
           [](const Partition& p, std::int64_t id) { return p.Listing().tree.FindId(id); })
      .def("find_path", [](const Partition& p,
                           const std::string& path) { return p.Listing().tree.FindPath(path); })
      .def("under_orphans",
           [](const Partition& p, std::size_t i) {
             return p.Listing().tree.UnderOrphans(CheckedIndex(p, i));
           })
      .def("has_orphans", [](const Partition& p) { return p.Listing().tree.HasOrphans(); })
      .def("layout", &LayoutOf, py::arg("item"))
      .def("versions", &VersionsOf, py::arg("index"))
      .def("overwritten", [](const Partition& p, std::size_t i) -> py::object {
        const char* text = OverwrittenText(p.Listing().tree.ItemAt(CheckedIndex(p, i)),
                                           p.Listing().geometry.clusterBytes);
        // A null text means there is nothing to say and becomes None; otherwise the characters are
        // copied into a Python string.
        return text ? py::object(py::str(text)) : py::none();
      });

  // pybind11 pairs the names with the C++ parameters by position alone, so swapping two of them
  // here would compile and silently exchange their meaning. None has a default: the caller passes
  // them all, with None for an absent callback.
  m.def("quick_search", &QuickSearch, py::arg("image"), py::arg("byte_offset"),
        py::arg("sector_size"), py::arg("progress"));
  m.def("complete_search", &CompleteSearch, py::arg("image"), py::arg("sector_size"),
        py::arg("partition"), py::arg("versions"), py::arg("progress"));
  m.def("volume_search", &VolumeSearch, py::arg("image"), py::arg("byte_offset"),
        py::arg("sector_size"), py::arg("progress"));
  m.def("load_scan", &LoadSavedScan, py::arg("image"), py::arg("path"));
  // The keyword `entry` fills the parameter called `from`, which is a reserved word in Python.
  m.def("recover", &Recovery, py::arg("image"), py::arg("outcome"), py::arg("out_dir"),
        py::arg("only"), py::arg("partition"), py::arg("entry"), py::arg("all_versions"),
        py::arg("version"), py::arg("progress"));
}
