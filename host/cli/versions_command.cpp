// `refsdig versions IMAGE (ID | PATH)`: every version of one item that the
// old blocks of its directory still record, oldest first: its state, size,
// four times, where each was seen, and whether its data is still its own.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "host/base/text_escape.h"
#include "host/cli/command_line.h"
#include "host/cli/exit_code.h"
#include "host/items/item_facts.h"
#include "host/items/item_reference.h"
#include "refsdig/item_versions.h"

namespace refsdig::host {
namespace {

using Json = nlohmann::ordered_json;

// Lists the versions of one item that the search kept, as tab-separated text or as one JSON object
// per line. RunVersions turns version gathering on, locates the item, looks its versions up by
// identifier and passes them to WriteText or WriteJson. Both writers work with two items: the one
// listed in the tree, which gives the identifier and path, and the one inside each version, which
// gives that version's name, size, times and runs. Warnings go to stderr, so the output stays fit
// for other programs.
struct VersionsOptions {
  ImageOptions image;
  std::string which;
  // Either "text" or "json": the parser refuses other values, so RunVersions can treat whatever is
  // not "json" as text.
  std::string format = "text";
};

// Joins the places with commas and ends with the number that were not kept, as in "block 12 at
// byte 49152 (sequence 7), block 90 at byte 368640 (sequence 6, free space) and 3 more".
std::string PlacesText(const FoundVersion& version) {
  std::string text;
  for (const VersionSighting& place : version.places) {
    if (!text.empty()) text += ", ";
    fmt::format_to(std::back_inserter(text), "block {} at byte {} (sequence {}{})",
                   place.blockNumber, place.imageByte, place.sequence,
                   place.inFreeSpace ? ", free space" : "");
  }
  if (version.placesNotKept != 0)
    fmt::format_to(std::back_inserter(text), " and {} more", version.placesNotKept);
  return text;
}

// The heading describes the listed item, while each row describes one version, whose name may
// differ from it.
void WriteText(const PartitionListing& partition, std::size_t index, const FoundVersions& found) {
  const Item& item = partition.tree.ItemAt(index);
  fmt::print("{}: {} version{} (identifier {}, partition {}); the one listed is marked *\n",
             EscapeForText(partition.tree.PathOf(index)), found.versions.size(),
             found.versions.size() == 1 ? "" : "s", item.id, partition.number);
  fmt::print(
      "version\tstate\tsize\tmodified\taccessed\tchanged\tcreated\tattributes\tdata\tname\tseen "
      "in\n");
  for (const FoundVersion& version : found.versions) {
    const Item& v = version.item;
    // In the data column `intact` is tested first; a version that is not intact shows "reused" if
    // its item is marked reallocated and "none" otherwise. The state is worked out from the listed
    // item and the version together.
    fmt::print("v{}{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", version.number,
               version.chosen ? "*" : "", VersionStateName(item, version), v.size,
               TimeText(v.modified), TimeText(v.accessed), TimeText(v.changed), TimeText(v.created),
               AttributeLetters(v.attributes),
               version.intact      ? "intact"
               : v.IsReallocated() ? "reused"
                                   : "none",
               EscapeForText(v.name), PlacesText(version));
  }
}

// Each line repeats the partition, identifier, path and number of versions, so it can be read
// without the others. The ordered JSON type keeps the keys in the order they are set here.
void WriteJson(const PartitionListing& partition, std::size_t index, const FoundVersions& found) {
  const Item& item = partition.tree.ItemAt(index);
  for (const FoundVersion& version : found.versions) {
    const Item& v = version.item;
    Json line;
    line["type"] = "version";
    line["partition"] = partition.number;
    line["id"] = item.id;
    line["path"] = partition.tree.PathOf(index);
    line["version"] = version.number;
    line["versions"] = found.versions.size();
    line["listed"] = version.chosen;
    line["state"] = VersionStateName(item, version);
    line["name"] = v.name;
    line["parent"] = v.parentId;
    line["size"] = v.size;
    line["attributes"] = v.attributes;
    line["created"] = v.created;
    line["modified"] = v.modified;
    line["changed"] = v.changed;
    line["accessed"] = v.accessed;
    line["intact"] = version.intact;
    line["reallocated_blocks"] = v.reallocatedClusters;
    // Starts as an array so that a version without runs gives [] and not null.
    Json runs = Json::array();
    // Each run becomes a pair, so 8 clusters from cluster 100 are [100,8]. A sparse run goes out
    // with the value of kSparseRun as its first number.
    for (const ClusterRun& run : v.runs) runs.push_back({run.first, run.count});
    line["runs"] = std::move(runs);
    Json seen = Json::array();
    // In the JSON library a braced list of pairs that each begin with a string makes an object, so
    // each place becomes one object with four keys.
    for (const VersionSighting& place : version.places)
      seen.push_back({{"block", place.blockNumber},
                      {"img_offset", place.imageByte},
                      {"sequence", place.sequence},
                      {"free_space", place.inFreeSpace}});
    line["seen"] = std::move(seen);
    line["seen_elsewhere"] = version.placesNotKept;
    // An indent of -1 keeps the object on one line. Names and paths are not escaped for text here,
    // and with `replace` bytes that are not valid UTF-8 become replacement characters; the default
    // handler would throw and end the listing.
    fmt::print("{}\n", line.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

int RunVersions(const VersionsOptions& options) {
  const std::optional<ItemReference> reference = ParseItemReferenceOrComplain(options.which);
  if (!reference) {
    return kExitUsage;
  }
  std::unique_ptr<ImageSource> image = OpenOrComplain(options.image.image);
  if (!image) return kExitFailure;
  TerminalProgress progress(options.image.Progress());
  ImageOptions imageOptions = options.image;
  // Set whatever the options say, since the lookup below depends on the versions the search
  // gathers.
  imageOptions.versions = true;
  std::optional<SearchOutcome> outcome = SearchAsAsked(imageOptions, *image, progress, true);
  if (!outcome) return kExitFailure;
  const std::optional<LocatedItem> located = Locate(outcome->partitions, *reference);
  // The virtual directory of orphans has no Item and so no versions; it is answered as not found
  // before ItemAt could be called with its index.
  if (!located || located->index == FileTree::kOrphans) {
    fmt::print(stderr, "refsdig: {} was not found\n", options.which);
    return outcome->interrupted ? kExitInterrupted : kExitFailure;
  }
  const PartitionListing& partition = outcome->partitions[located->partition];
  const Item& item = partition.tree.ItemAt(located->index);
  // Versions are keyed by the item's identifier, not by its index in the tree.
  const auto found = partition.versions.find(item.id);
  // A missing entry and an empty one are treated alike, so the writers get at least one version.
  if (found == partition.versions.end() || found->second.versions.empty()) {
    fmt::print(stderr, "refsdig: the search kept no version of {}\n",
               EscapeForText(partition.tree.PathOf(located->index)));
    return kExitFailure;
  }
  if (options.format == "json")
    WriteJson(partition, located->index, found->second);
  else
    WriteText(partition, located->index, found->second);
  // Copies left out bring a warning but do not change the exit status.
  if (found->second.sightingsNotKept != 0)
    fmt::print(stderr,
               "refsdig: warning: {} further distinct copies of {} were seen and not kept: at most "
               "{} versions of "
               "one item are kept\n",
               found->second.sightingsNotKept, EscapeForText(partition.tree.PathOf(located->index)),
               kVersionsKeptPerItem);
  // Writes out what is still buffered, so that a failure there sets the flag tested next.
  std::fflush(stdout);
  if (std::ferror(stdout)) {
    fmt::print(stderr, "refsdig: writing to stdout failed\n");
    return kExitFailure;
  }
  // An interruption outranks an incomplete search when both are true.
  if (outcome->interrupted) return kExitInterrupted;
  return outcome->incomplete ? kExitIncomplete : kExitSuccess;
}

}  // namespace

// The runner shares ownership of the options, which the parser fills only later, when RunRefsdig
// parses the command line.
Runner SetUpVersions(CLI::App& app) {
  auto options = std::make_shared<VersionsOptions>();
  CLI::App* command = app.add_subcommand(
      "versions",
      "every version of one item that old copies of its metadata still record, oldest first");
  AddImageOptionsTo(*command, options->image);
  command
      ->add_option("ITEM", options->which,
                   "the item's identifier (as ls shows it) or its path from the root")
      ->required();
  command->add_option("--format", options->format, "text or json")
      ->check(CLI::IsMember({"text", "json"}));
  // Returns -1 when another command was given, which RunRefsdig takes as a sign to go on to the
  // next runner.
  return [options, command]() -> int { return command->parsed() ? RunVersions(*options) : -1; };
}

}  // namespace refsdig::host
