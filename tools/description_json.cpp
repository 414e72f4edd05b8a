// The JSON description of a disk (`refsdig-mkimage --from`). Field names are
// those of the builder structures; enumerations are lower-case words. Any
// field a structure does not have is refused, so that a misspelt option is
// not silently ignored.
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <type_traits>

#include "tools/description.h"

namespace refsdig::mkimage {

namespace {

using nlohmann::json;

// Each directory level takes two levels of JSON (its object and the array of
// its sub-directories). The cap leaves room for paths far deeper than a test
// needs, and bounds the recursion of reading and writing the tree.
constexpr int kMaxJsonDepth = 512;

// Each reader of a JSON object calls this before it takes any field. The object test matters
// because contains() is simply false on a non-object, so a number or a list would otherwise pass
// as a structure with every field absent. The list of names is separate from the code that reads
// them: a new field has to be added to both, or it is refused here.
void Only(const json& j, const std::string& where, std::initializer_list<const char*> names) {
  if (!j.is_object()) throw DescriptionError(where + " must be an object");
  const std::set<std::string> allowed(names.begin(), names.end());
  for (auto it = j.begin(); it != j.end(); ++it)
    if (!allowed.count(it.key()))
      throw DescriptionError(where + ": unknown field \"" + it.key() + "\"");
}

// A value of the field's own type; numbers must be whole, not negative and
// small enough for the field (the JSON library would wrap them silently).
template <class T>
T Get(const json& j, const std::string& what) {
  // This branch has to come before the integral one, since bool is itself an integral type and
  // would otherwise be read as a number.
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) throw DescriptionError(what + " must be true or false");
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // The parser stores a plain non-negative integer as unsigned, so -1, 1.0 and 1e3 all fail
    // here, as does an integer too large for 64 bits, which the parser turns into a floating-point
    // value.
    if (!j.is_number_unsigned())
      throw DescriptionError(what + " must be a whole number of at least 0");
    const auto value = j.get<std::uint64_t>();
    // With a std::uint8_t field the limit is 255, so 300 is refused instead of becoming 44. For a
    // 64-bit field the test cannot fail.
    if (value > std::numeric_limits<T>::max()) throw DescriptionError(what + " is too large");
    return static_cast<T>(value);
  } else {
    if (!j.is_string()) throw DescriptionError(what + " must be a string");
    return j.get<T>();
  }
}
// An absent field leaves `out` as it was, so the defaults are those of the structure's member
// initializers. An explicit null counts as present and is refused by Get. The type of `out`
// selects the check, so changing a member's type also changes what the JSON may hold.
template <class T>
void Take(const json& j, const char* name, T& out) {
  if (j.contains(name)) out = Get<T>(j.at(name), name);
}
// Keeps absent and zero apart: `"attributes": 0` gives an optional that holds 0, while leaving the
// field out gives an empty one, which the writer fills with its own choice.
template <class T>
void TakeOptional(const json& j, const char* name, std::optional<T>& out) {
  if (j.contains(name)) out = Get<T>(j.at(name), name);
}
// For example, [100, 8] is the run of blocks 100 to 107. Both numbers are required, and a count of
// 0 is accepted at this point.
Run ReadRun(const json& r) {
  if (!r.is_array() || r.size() != 2) throw DescriptionError("a run is [first_block, block_count]");
  return {Get<std::uint64_t>(r[0], "first_block"), Get<std::uint64_t>(r[1], "block_count")};
}

// The match is exact, case included, and the first equal word wins. Callers must name E
// explicitly, because it cannot be deduced from the nested braces of the word list. A new
// enumerator stays unreachable from JSON until its word is added to the caller's list.
template <class E>
E Word(const json& j, const std::string& where,
       std::initializer_list<std::pair<const char*, E>> words) {
  const std::string text = Get<std::string>(j, where);
  for (const auto& [name, value] : words)
    if (text == name) return value;
  throw DescriptionError(where + ": unknown value \"" + text + "\"");
}

// Serves both File and Directory, so it takes the same three words for either.
ItemState State(const json& j, const std::string& where) {
  return Word<ItemState>(j, where,
                         {{"live", ItemState::kLive},
                          {"deleted_in_slack", ItemState::kDeletedInSlack},
                          {"stale_copy_only", ItemState::kStaleCopyOnly}});
}

// Used for a volume's default and for the override of a single directory.
BranchForm Branch(const json& j, const std::string& where) {
  return Word<BranchForm>(j, where,
                          {{"block_reference_key", BranchForm::kBlockReferenceKey},
                           {"largest_child_key", BranchForm::kLargestChildKey}});
}

// Shared by a volume's noise_kind and the disk's noise regions, so both take the same two words.
NoiseKind Noise(const json& j, const std::string& where) {
  return Word<NoiseKind>(
      j, where, {{"random", NoiseKind::kRandomBytes}, {"blocks", NoiseKind::kPlausibleBlocks}});
}

// Accepts a list of four numbers, which fill FileTimes in the order its members are declared, or
// an object that names them. The result is a whole FileTimes in both cases: an object giving only
// `creation` still sets the caller's optional, with the other three at FileTimes' own defaults.
FileTimes Times(const json& j, const std::string& where) {
  if (j.is_array()) {
    if (j.size() != 4) throw DescriptionError(where + ": times are four FILETIMEs");
    return {Get<std::uint64_t>(j[0], where), Get<std::uint64_t>(j[1], where),
            Get<std::uint64_t>(j[2], where), Get<std::uint64_t>(j[3], where)};
  }
  Only(j, where, {"creation", "modification", "change", "access"});
  FileTimes t;
  Take(j, "creation", t.creation);
  Take(j, "modification", t.modification);
  Take(j, "change", t.change);
  Take(j, "access", t.access);
  return t;
}

// Lets a description carry bytes that a JSON string cannot, since JSON text has to be valid UTF-8.
// Digits of either case are accepted. An empty string gives empty content, which is still content
// that was given, not content left out.
std::string FromHex(const std::string& hex, const std::string& where) {
  // The loop below reads digits in pairs, so an even length is what keeps hex[i + 1] within the
  // text.
  if (hex.size() % 2 != 0) throw DescriptionError(where + ": content_hex has an odd length");
  const auto digit = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw DescriptionError(where + ": content_hex is not hex");
  };
  std::string out;
  // The first digit of a pair is the high half: "4a" gives 4 << 4 | 10, which is 0x4A.
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out += static_cast<char>(digit(hex[i]) << 4 | digit(hex[i + 1]));
  return out;
}

ExtentForm Extents(const json& j, const std::string& where) {
  return Word<ExtentForm>(j, where,
                          {{"auto", ExtentForm::kAuto},
                           {"indexed_leaf", ExtentForm::kIndexedLeaf},
                           {"back_to_back_leaf", ExtentForm::kBackToBackLeaf},
                           {"child_blocks", ExtentForm::kChildBlocks},
                           {"two_level_child_blocks", ExtentForm::kTwoLevelChildBlocks}});
}

// Optionals that the JSON does not mention stay empty, which is how the writer knows to share that
// property with the next version. `seed` is a plain number, so a seed of 0 looks the same as none.
FileVersionDescription Version(const json& j, const std::string& where) {
  Only(j, where,
       {"name", "size", "content", "content_hex", "seed", "fragments", "extent_form", "attributes",
        "times", "rewrite", "reused_by"});
  FileVersionDescription v;
  TakeOptional(j, "name", v.name);
  TakeOptional(j, "size", v.size);
  if (j.contains("content")) v.content = Get<std::string>(j.at("content"), where + " content");
  // Read after `content`, so the hex form wins when both are given.
  if (j.contains("content_hex"))
    v.content = FromHex(Get<std::string>(j.at("content_hex"), where), where);
  Take(j, "seed", v.seed);
  Take(j, "fragments", v.fragments);
  if (j.contains("extent_form")) v.extent_form = Extents(j.at("extent_form"), where);
  TakeOptional(j, "attributes", v.attributes);
  if (j.contains("times")) v.times = Times(j.at("times"), where);
  // Left empty when absent instead of being set to kNone, because the default depends on whether a
  // size, content or seed was given.
  if (j.contains("rewrite"))
    v.rewrite = Word<VersionRewrite>(j.at("rewrite"), where,
                                     {{"none", VersionRewrite::kNone},
                                      {"new_blocks", VersionRewrite::kNewBlocks},
                                      {"in_place", VersionRewrite::kInPlace}});
  Take(j, "reused_by", v.reused_by);
  return v;
}

FileDescription File(const json& j, const std::string& parent) {
  // The path for messages is built before the object has been checked, so the name is used only if
  // it is there and is a string; otherwise "?" stands in. A non-object also ends up with "?", and
  // Only then reports it.
  const std::string where =
      parent + "/" +
      (j.contains("name") && j.at("name").is_string() ? j.at("name").get<std::string>() : "?");
  Only(j, where,
       {"name", "size", "content", "content_hex", "fragments", "extent_form", "runs", "state",
        "attributes", "times", "record_value", "seed", "reuses_blocks_of", "history"});
  FileDescription f;
  // The name is the one required field of a file. If it is missing, at() throws the JSON library's
  // own exception, which DiskDescriptionFromJson catches like the others.
  f.name = Get<std::string>(j.at("name"), where + " name");
  Take(j, "size", f.size);
  if (j.contains("content")) f.content = Get<std::string>(j.at("content"), where + " content");
  if (j.contains("content_hex"))
    f.content = FromHex(Get<std::string>(j.at("content_hex"), where), where);
  Take(j, "fragments", f.fragments);
  if (j.contains("extent_form")) f.extent_form = Extents(j.at("extent_form"), where);
  if (j.contains("runs"))
    for (const json& r : j.at("runs")) f.runs.push_back(ReadRun(r));
  if (j.contains("state")) f.state = State(j.at("state"), where);
  TakeOptional(j, "attributes", f.attributes);
  if (j.contains("times")) f.times = Times(j.at("times"), where);
  TakeOptional(j, "record_value", f.record_value);
  Take(j, "seed", f.seed);
  Take(j, "reuses_blocks_of", f.reuses_blocks_of);
  // List order is kept, oldest first, and messages count from 1, so "version 1" is the oldest. The
  // explicit array test gives a clear message before h[i] indexes by position.
  if (j.contains("history")) {
    const json& h = j.at("history");
    if (!h.is_array()) throw DescriptionError(where + ": history is a list of older versions");
    for (std::size_t i = 0; i < h.size(); ++i)
      f.history.push_back(Version(h[i], where + " version " + std::to_string(i + 1)));
  }
  return f;
}

// Calls itself for each sub-directory. The depth of that recursion is already bounded when it
// starts, because the nesting limit is applied while the text is parsed. The name is optional
// here, unlike a file's, since a volume's root has none.
DirectoryDescription Directory(const json& j, const std::string& where) {
  Only(j, where,
       {"name", "state", "object_id", "attributes", "times", "branch_form",
        "metadata_in_parent_slack", "files", "directories", "stale_copies"});
  DirectoryDescription d;
  Take(j, "name", d.name);
  // A root without a name gives "volume 0/", so its file a.txt is reported as "volume 0//a.txt"
  // and one in its directory docs as "volume 0//docs/a.txt".
  const std::string here = where + "/" + d.name;
  if (j.contains("state")) d.state = State(j.at("state"), here);
  TakeOptional(j, "object_id", d.object_id);
  TakeOptional(j, "attributes", d.attributes);
  if (j.contains("times")) d.times = Times(j.at("times"), here);
  if (j.contains("branch_form")) d.branch_form = Branch(j.at("branch_form"), here);
  Take(j, "metadata_in_parent_slack", d.metadata_in_parent_slack);
  if (j.contains("files"))
    for (const json& f : j.at("files")) d.files.push_back(File(f, here));
  if (j.contains("directories"))
    for (const json& sub : j.at("directories")) d.directories.push_back(Directory(sub, here));
  if (j.contains("stale_copies"))
    for (const json& s : j.at("stale_copies")) {
      // Files in a stale copy go through the same File reader as live ones, so they take the same
      // fields, and messages about them carry the directory's path.
      Only(s, here + " stale copy", {"files", "with_live_entries", "at_block"});
      StaleCopyDescription copy;
      if (s.contains("files"))
        for (const json& f : s.at("files")) copy.files.push_back(File(f, here));
      Take(s, "with_live_entries", copy.with_live_entries);
      TakeOptional(s, "at_block", copy.at_block);
      d.stale_copies.push_back(std::move(copy));
    }
  return d;
}

// Only sector_count is required; everything else falls back to the defaults in VolumeDescription,
// including an empty root. Values are tested here for type and width alone, so a limit such as
// file_record_header_length being a multiple of 8 is not applied in this function.
VolumeDescription Volume(const json& j, const std::string& where) {
  Only(j, where,
       {"first_sector",
        "sector_count",
        "bytes_per_sector",
        "label",
        "label_nul",
        "major_version",
        "minor_version",
        "backup_boot_sector",
        "boot_name",
        "boot_signature",
        "file_record_header_length",
        "branch_form",
        "object_key_form",
        "noise_blocks",
        "noise_kind",
        "superblock_damage",
        "checkpoint_damage",
        "metadata_layout",
        "index_end",
        "cluster_bytes",
        "v1_layout",
        "root"});
  VolumeDescription v;
  Take(j, "first_sector", v.first_sector);
  v.sector_count = Get<std::uint64_t>(j.at("sector_count"), where + " sector_count");
  Take(j, "bytes_per_sector", v.bytes_per_sector);
  Take(j, "label", v.label);
  Take(j, "label_nul", v.label_nul);
  Take(j, "major_version", v.major_version);
  Take(j, "minor_version", v.minor_version);
  Take(j, "backup_boot_sector", v.backup_boot_sector);
  Take(j, "boot_name", v.boot_name);
  Take(j, "boot_signature", v.boot_signature);
  Take(j, "file_record_header_length", v.file_record_header_length);
  if (j.contains("branch_form")) v.branch_form = Branch(j.at("branch_form"), where);
  if (j.contains("object_key_form"))
    v.object_key_form = Word<ObjectKeyForm>(j.at("object_key_form"), where,
                                            {{"id_in_high_half", ObjectKeyForm::kIdInHighHalf},
                                             {"id_in_low_half", ObjectKeyForm::kIdInLowHalf}});
  if (j.contains("index_end"))
    v.index_end =
        Word<layout::IndexEndForm>(j.at("index_end"), where,
                                   {{"exclusive", layout::IndexEndForm::kExclusive},
                                    {"last_element", layout::IndexEndForm::kLastElement}});
  Take(j, "cluster_bytes", v.cluster_bytes);
  Take(j, "v1_layout", v.v1_layout);
  Take(j, "noise_blocks", v.noise_blocks);
  if (j.contains("noise_kind")) v.noise_kind = Noise(j.at("noise_kind"), where);
  if (j.contains("superblock_damage"))
    v.superblock_damage =
        Word<SuperblockDamage>(j.at("superblock_damage"), where,
                               {{"none", SuperblockDamage::kNone},
                                {"header", SuperblockDamage::kHeader},
                                {"body", SuperblockDamage::kBody},
                                {"checkpoint_pointers", SuperblockDamage::kCheckpointPointers},
                                {"random", SuperblockDamage::kRandom}});
  if (j.contains("checkpoint_damage")) {
    const json& c = j.at("checkpoint_damage");
    // The loop reads exactly c[0] and c[1], and indexing a const JSON array past its end is
    // undefined. Both entries must therefore be written, with "none" for a checkpoint to be left
    // intact.
    if (!c.is_array() || c.size() != 2)
      throw DescriptionError(where + ": checkpoint_damage names two checkpoints");
    for (std::size_t i = 0; i < 2; ++i)
      v.checkpoint_damage[i] =
          Word<CheckpointDamage>(c[i], where,
                                 {{"none", CheckpointDamage::kNone},
                                  {"header", CheckpointDamage::kHeader},
                                  {"body", CheckpointDamage::kBody},
                                  {"reference_count", CheckpointDamage::kReferenceCount},
                                  {"random", CheckpointDamage::kRandom}});
  }
  if (j.contains("metadata_layout"))
    v.metadata_layout = Word<MetadataLayout>(
        j.at("metadata_layout"), where,
        {{"walk_order", MetadataLayout::kWalkOrder}, {"scattered", MetadataLayout::kScattered}});
  // The directory gets the volume's own label as its path, so messages about its contents begin
  // with the volume's number.
  if (j.contains("root")) v.root = Directory(j.at("root"), where);
  return v;
}

}  // namespace

// The readers above report problems by throwing, and this is the one place where that becomes a
// return value. Malformed JSON, a missing required field and a refused value all derive from
// std::exception and end in the same handler, so a partly filled disk is never returned.
std::optional<DiskDescription> DiskDescriptionFromJson(const std::string& text,
                                                       std::string* error) {
  try {
    // The callback runs during parsing, so input nested too deeply is stopped before Directory
    // recurses over it. At two JSON levels per directory, 512 levels allow roughly 250 nested
    // directories. Returning true keeps the parsed value; false would drop it from the result.
    const json j = json::parse(text, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxJsonDepth)
        throw DescriptionError("nested more than " + std::to_string(kMaxJsonDepth) +
                               " levels deep");
      return true;
    });
    Only(j, "disk",
         {"sector_size", "sector_count", "seed", "partition_table", "volumes", "noise",
          "allow_metadata_in_tail", "truncate_to_bytes"});
    DiskDescription disk;
    Take(j, "sector_size", disk.sector_size);
    Take(j, "sector_count", disk.sector_count);
    Take(j, "seed", disk.seed);
    if (j.contains("partition_table"))
      disk.partition_table = Word<PartitionTable>(j.at("partition_table"), "partition_table",
                                                  {{"none", PartitionTable::kNone},
                                                   {"mbr", PartitionTable::kMbr},
                                                   {"gpt", PartitionTable::kGpt}});
    Take(j, "allow_metadata_in_tail", disk.allow_metadata_in_tail);
    TakeOptional(j, "truncate_to_bytes", disk.truncate_to_bytes);
    // Volumes are identified by position, counted from 0, because labels need not be present or
    // distinct.
    if (j.contains("volumes"))
      for (std::size_t i = 0; i < j.at("volumes").size(); ++i)
        disk.volumes.push_back(Volume(j.at("volumes")[i], "volume " + std::to_string(i)));
    if (j.contains("noise"))
      for (const json& n : j.at("noise")) {
        Only(n, "noise", {"first_sector", "sector_count", "kind"});
        NoiseRegion r;
        // A region has to say where it lies and how long it is. Without a kind it holds random
        // bytes, whereas a volume's noise defaults to plausible blocks.
        r.first_sector = Get<std::uint64_t>(n.at("first_sector"), "noise first_sector");
        r.sector_count = Get<std::uint64_t>(n.at("sector_count"), "noise sector_count");
        if (n.contains("kind")) r.kind = Noise(n.at("kind"), "noise");
        disk.noise.push_back(r);
      }
    return disk;
  } catch (const std::exception& e) {
    // `error` may be null when the caller does not want the reason. On success it is left
    // untouched, so the returned optional, not the string, tells whether reading worked.
    if (error) *error = std::string("description: ") + e.what();
    return std::nullopt;
  }
}

}  // namespace refsdig::mkimage
