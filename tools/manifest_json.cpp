// The manifest's JSON form. Written by a streaming emitter of our own (a
// million files must not need a document tree in memory); read back with
// nlohmann::json, which tests and tools use to load a manifest from disk.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/manifest.h"

namespace refsdig::mkimage {

namespace {

// Indexed by the numeric value of Existence, so the order must follow the enum. A new state needs
// a name here and a higher bound in ExistenceFromName.
constexpr const char* kExistenceNames[] = {"live", "deleted_in_slack", "stale_copy_only",
                                           "in_deleted_directory"};
// Tied in the same way to PartitionTable and to the bound in PartitionTableFromName.
constexpr const char* kPartitionTableNames[] = {"none", "mbr", "gpt"};

// Text gathered in memory and, when a file is given, handed to it a
// megabyte at a time.
class JsonOut {
 public:
  // Without a file the text just accumulates for Text() to hand out. The file is borrowed: whoever
  // opened it closes it, after calling Finish.
  explicit JsonOut(std::FILE* file = nullptr) : file_(file) {}
  JsonOut& operator<<(const char* text) {
    text_ += text;
    return Spill();
  }
  JsonOut& operator<<(const std::string& text) {
    text_ += text;
    return Spill();
  }
  // Single characters and numbers skip the spill test, so a long list of block numbers grows the
  // buffer past a megabyte until the next piece of text is added.
  JsonOut& operator<<(char c) {
    text_ += c;
    return *this;
  }
  // The largest 64-bit value has 20 digits, so 24 characters are enough and to_chars cannot fail.
  // It also ignores the locale, which might otherwise put separators into the digits.
  JsonOut& operator<<(std::uint64_t n) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    text_.append(digits, end);
    return *this;
  }
  JsonOut& operator<<(std::uint32_t n) { return *this << std::uint64_t{n}; }
  JsonOut& operator<<(unsigned char n) = delete;  // say which number is meant
  // Writes out what is buffered and reports whether every write so far succeeded. failed_ is never
  // reset, so one check at the end also catches a short write from an earlier spill. The buffer is
  // emptied even after a failure, which keeps memory bounded while the emitter runs on.
  bool Finish() {
    if (file_ && !text_.empty() &&
        std::fwrite(text_.data(), 1, text_.size(), file_) != text_.size())
      failed_ = true;
    if (file_) text_.clear();
    return !failed_;
  }
  std::string& Text() { return text_; }

 private:
  JsonOut& Spill() {
    if (file_ && text_.size() > (1u << 20)) Finish();
    return *this;
  }
  std::FILE* file_;
  std::string text_;
  bool failed_ = false;
};

void Quote(JsonOut& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out << '"';
  // The loop variable must be unsigned: with a signed char, the bytes of multi-byte UTF-8
  // characters would be negative, pass the test for c < 0x20 and be escaped as control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\n': out << "\\n"; break;
      case '\t': out << "\\t"; break;
      default:
        if (c < 0x20) {
          out << "\\u00" << kHex[c >> 4] << kHex[c & 15];
        } else {
          // The cast picks the overload for characters; the one for unsigned char is deleted.
          out << static_cast<char>(c);
        }
    }
  }
  out << '"';
}

// Puts a comma before every element but the first, so an empty vector gives [] and no trailing
// comma can arise. `each` writes one element to the same output.
template <class T, class F>
void List(JsonOut& out, const std::vector<T>& items, F each) {
  out << '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out << ',';
    each(items[i]);
  }
  out << ']';
}

void Numbers(JsonOut& out, const std::vector<std::uint64_t>& numbers) {
  List(out, numbers, [&](std::uint64_t n) { out << n; });
}

void Strings(JsonOut& out, const std::vector<std::string>& texts) {
  List(out, texts, [&](const std::string& s) { Quote(out, s); });
}

// The times are written as full 64-bit integers. Present-day FILETIMEs are above 2^53, so a JSON
// reader that keeps numbers as doubles would lose their low digits; the reader below takes them as
// unsigned 64-bit values.
void Times(JsonOut& out, const FileTimes& t) {
  out << "{\"creation\":" << t.creation << ",\"modification\":" << t.modification
      << ",\"change\":" << t.change << ",\"access\":" << t.access << '}';
}

// Every key but reused_by is written each time, and ReadVersion demands them. A new field has to
// be added in both places.
void EmitVersion(JsonOut& out, const ManifestVersion& v) {
  out << "\n      {\"version\":" << v.version << ",\"current\":" << (v.current ? "true" : "false")
      << ",\"path\":";
  Quote(out, v.path);
  out << ",\"name\":";
  Quote(out, v.name);
  out << ",\"size\":" << v.size << ",\"times\":";
  Times(out, v.times);
  out << ",\"attributes\":" << std::uint32_t{v.attributes} << ",\"runs\":";
  List(out, v.runs,
       [&](const Run& r) { out << '[' << r.first_block << ',' << r.block_count << ']'; });
  // The hash goes between quotes without passing through Quote, so it must not contain characters
  // that need escaping.
  out << ",\"sha256\":\"" << v.sha256 << "\",\"entry_blocks\":";
  Numbers(out, v.entry_blocks);
  out << ",\"extent_blocks\":";
  Numbers(out, v.extent_blocks);
  out << ",\"generation\":" << v.generation << ",\"rewrite\":";
  Quote(out, v.rewrite);
  out << ",\"intact\":" << (v.intact ? "true" : "false");
  // Left out when empty; ReadVersion then keeps the default empty string.
  if (!v.reused_by.empty()) {
    out << ",\"reused_by\":";
    Quote(out, v.reused_by);
  }
  out << '}';
}

void EmitItem(JsonOut& out, const ManifestItem& item) {
  out << "\n    {\"type\":" << (item.type == ItemType::kDirectory ? "\"directory\"" : "\"file\"")
      << ",\"path\":";
  Quote(out, item.path);
  out << ",\"name\":";
  Quote(out, item.name);
  out << ",\"object_id\":" << item.object_id << ",\"parent_object_id\":" << item.parent_object_id
      << ",\"record_value\":" << item.record_value << ",\"size\":" << item.size << ",\"times\":";
  Times(out, item.times);
  // The attribute byte is widened so that it comes out as a number; as an unsigned char it would
  // not compile.
  out << ",\"attributes\":" << std::uint32_t{item.attributes} << ",\"existence\":\""
      << ExistenceName(item.existence)
      << "\",\"data_reused\":" << (item.data_reused ? "true" : "false");
  // Here the flag decides, not the path: an item marked data_reused gets the key even if the path
  // is empty.
  if (item.data_reused) {
    out << ",\"reused_by\":";
    Quote(out, item.reused_by);
  }
  // Directories carry no runs, hash or extent blocks. ReadItem tests for each of these keys and
  // leaves the fields empty when they are missing.
  if (item.type == ItemType::kFile) {
    out << ",\"runs\":";
    List(out, item.runs,
         [&](const Run& r) { out << '[' << r.first_block << ',' << r.block_count << ']'; });
    out << ",\"sha256\":\"" << item.sha256 << "\",\"extent_blocks\":";
    Numbers(out, item.extent_blocks);
  }
  out << ",\"entry_blocks\":";
  Numbers(out, item.entry_blocks);
  // Files without a history omit the key, which saves an empty list per file in a large manifest.
  if (!item.versions.empty()) {
    out << ",\"versions\":";
    List(out, item.versions, [&](const ManifestVersion& v) { EmitVersion(out, v); });
  }
  out << '}';
}

// Items are emitted one by one straight into the output, so the text held in memory does not grow
// with their number when a file is attached.
void EmitVolume(JsonOut& out, const ManifestVolume& v) {
  out << "\n  {\"first_sector\":" << v.first_sector
      << ",\"bytes_per_sector\":" << v.bytes_per_sector
      << ",\"sectors_per_cluster\":" << v.sectors_per_cluster
      << ",\"sectors_per_block\":" << v.sectors_per_block << ",\"sector_count\":" << v.sector_count
      << ",\"block_count\":" << v.block_count << ",\"label\":";
  Quote(out, v.label);
  // The two version numbers share one array, major first; ReadVolume picks them out by position.
  out << ",\"version\":[" << std::uint32_t{v.major_version} << ',' << std::uint32_t{v.minor_version}
      << "],\"backup_boot_sector\":" << (v.backup_boot_sector ? "true" : "false")
      << ",\"superblock_block\":" << v.superblock_block << ",\"checkpoint_blocks\":["
      << v.checkpoint_blocks[0] << ',' << v.checkpoint_blocks[1]
      << "],\"object_table_block\":" << v.object_table_block << ",\"tables\":";
  List(out, v.tables, [&](const ManifestTable& t) {
    out << "\n    {\"object_id\":" << t.object_id << ",\"root_block\":" << t.root_block
        << ",\"referenced\":" << (t.referenced ? "true" : "false") << ",\"blocks\":";
    Numbers(out, t.blocks);
    out << '}';
  });
  out << ",\"stale_blocks\":";
  Numbers(out, v.stale_blocks);
  out << ",\"noise_blocks\":";
  Numbers(out, v.noise_blocks);
  out << ",\"damage\":";
  Strings(out, v.damage);
  out << ",\"deviations\":";
  Strings(out, v.deviations);
  out << ",\"items\":";
  List(out, v.items, [&](const ManifestItem& item) { EmitItem(out, item); });
  out << '}';
}

// A disk without a table and without entries gives {"kind":"none","entries":[]}. The disk id is
// written for both real kinds.
void EmitPartitionTable(JsonOut& out, const ManifestPartitionTable& t) {
  out << "{\"kind\":\"" << PartitionTableName(t.kind) << "\"";
  if (t.kind != PartitionTable::kNone) {
    out << ",\"disk_id\":";
    Quote(out, t.disk_id);
  }
  // The two sector pairs must be written together: ReadPartitionTable looks for header_sectors and
  // then takes usable_sectors for granted.
  if (t.kind == PartitionTable::kGpt)
    out << ",\"header_sectors\":[" << t.primary_header_sector << ',' << t.backup_header_sector
        << "],\"usable_sectors\":[" << t.first_usable_sector << ',' << t.last_usable_sector << ']';
  out << ",\"entries\":";
  List(out, t.entries, [&](const ManifestPartition& p) {
    out << "\n    {\"volume\":" << p.volume << ",\"first_sector\":" << p.first_sector
        << ",\"sector_count\":" << p.sector_count << ",\"type\":";
    Quote(out, p.type);
    if (t.kind == PartitionTable::kGpt) {
      out << ",\"guid\":";
      Quote(out, p.guid);
      out << ",\"name\":";
      Quote(out, p.name);
    }
    out << '}';
  });
  out << '}';
}

// Writes the whole document in one pass. The reader looks keys up by name, so their order here is
// free, but each name must match the one it asks for.
void Emit(JsonOut& out, const Manifest& m) {
  out << "{\"sector_size\":" << m.sector_size << ",\"image_bytes\":" << m.image_bytes
      << ",\"disk_bytes\":" << m.disk_bytes << ",\"truncated\":" << (m.truncated ? "true" : "false")
      << ",\"partition_table\":";
  EmitPartitionTable(out, m.partition_table);
  out << ",\"noise\":";
  List(out, m.noise, [&](const ManifestNoise& n) {
    out << "{\"first_sector\":" << n.first_sector << ",\"sector_count\":" << n.sector_count
        << ",\"kind\":";
    Quote(out, n.kind);
    out << '}';
  });
  out << ",\"volumes\":";
  List(out, m.volumes, [&](const ManifestVolume& v) { EmitVolume(out, v); });
  out << "}\n";
}

using nlohmann::json;

// An element that is not a number makes get throw; the exception travels up to ManifestFromJson,
// as it does from the other Read functions.
std::vector<std::uint64_t> ReadNumbers(const json& j) {
  std::vector<std::uint64_t> out;
  for (const json& n : j) out.push_back(n.get<std::uint64_t>());
  return out;
}

// The values fill FileTimes by position, so this order must follow the order of its members.
FileTimes ReadTimes(const json& t) {
  return {t.at("creation").get<std::uint64_t>(), t.at("modification").get<std::uint64_t>(),
          t.at("change").get<std::uint64_t>(), t.at("access").get<std::uint64_t>()};
}

// Each run is a pair of first block and block count; [40,3] covers blocks 40 to 42. A pair with a
// missing element makes at() throw.
std::vector<Run> ReadRuns(const json& j) {
  std::vector<Run> runs;
  for (const json& r : j)
    runs.push_back({r.at(0).get<std::uint64_t>(), r.at(1).get<std::uint64_t>()});
  return runs;
}

ManifestVersion ReadVersion(const json& j) {
  ManifestVersion v;
  v.version = j.at("version").get<std::uint32_t>();
  v.current = j.at("current").get<bool>();
  v.path = j.at("path").get<std::string>();
  v.name = j.at("name").get<std::string>();
  v.size = j.at("size").get<std::uint64_t>();
  v.times = ReadTimes(j.at("times"));
  v.attributes = j.at("attributes").get<std::uint8_t>();
  v.runs = ReadRuns(j.at("runs"));
  v.sha256 = j.at("sha256").get<std::string>();
  v.entry_blocks = ReadNumbers(j.at("entry_blocks"));
  v.extent_blocks = ReadNumbers(j.at("extent_blocks"));
  v.generation = j.at("generation").get<std::uint64_t>();
  v.rewrite = j.at("rewrite").get<std::string>();
  v.intact = j.at("intact").get<bool>();
  // The only optional key of a version. The others are read with at(), which throws when a key is
  // absent.
  if (j.contains("reused_by")) v.reused_by = j.at("reused_by").get<std::string>();
  return v;
}

ManifestItem ReadItem(const json& j) {
  ManifestItem item;
  item.type =
      j.at("type").get<std::string>() == "directory" ? ItemType::kDirectory : ItemType::kFile;
  item.path = j.at("path").get<std::string>();
  item.name = j.at("name").get<std::string>();
  item.object_id = j.at("object_id").get<std::uint64_t>();
  item.parent_object_id = j.at("parent_object_id").get<std::uint64_t>();
  item.record_value = j.at("record_value").get<std::uint64_t>();
  item.size = j.at("size").get<std::uint64_t>();
  item.times = ReadTimes(j.at("times"));
  item.attributes = j.at("attributes").get<std::uint8_t>();
  // An unknown state rejects the whole manifest instead of falling back to a default, because
  // FindItem chooses between items by it.
  const auto existence = ExistenceFromName(j.at("existence").get<std::string>());
  if (!existence)
    throw std::runtime_error("unknown existence " + j.at("existence").get<std::string>());
  item.existence = *existence;
  item.data_reused = j.at("data_reused").get<bool>();
  if (j.contains("reused_by")) item.reused_by = j.at("reused_by").get<std::string>();
  // These three keys are tested one at a time, since EmitItem writes them for files alone.
  if (j.contains("runs")) item.runs = ReadRuns(j.at("runs"));
  if (j.contains("sha256")) item.sha256 = j.at("sha256").get<std::string>();
  if (j.contains("extent_blocks")) item.extent_blocks = ReadNumbers(j.at("extent_blocks"));
  item.entry_blocks = ReadNumbers(j.at("entry_blocks"));
  if (j.contains("versions"))
    for (const json& v : j.at("versions")) item.versions.push_back(ReadVersion(v));
  return item;
}

ManifestVolume ReadVolume(const json& j) {
  ManifestVolume v;
  v.first_sector = j.at("first_sector").get<std::uint64_t>();
  v.bytes_per_sector = j.at("bytes_per_sector").get<std::uint32_t>();
  v.sectors_per_cluster = j.at("sectors_per_cluster").get<std::uint32_t>();
  v.sectors_per_block = j.at("sectors_per_block").get<std::uint32_t>();
  v.sector_count = j.at("sector_count").get<std::uint64_t>();
  v.block_count = j.at("block_count").get<std::uint64_t>();
  v.label = j.at("label").get<std::string>();
  v.major_version = j.at("version").at(0).get<std::uint8_t>();
  v.minor_version = j.at("version").at(1).get<std::uint8_t>();
  v.backup_boot_sector = j.at("backup_boot_sector").get<bool>();
  v.superblock_block = j.at("superblock_block").get<std::uint64_t>();
  v.checkpoint_blocks = {j.at("checkpoint_blocks").at(0).get<std::uint64_t>(),
                         j.at("checkpoint_blocks").at(1).get<std::uint64_t>()};
  v.object_table_block = j.at("object_table_block").get<std::uint64_t>();
  // Filled by position: object id, root block, blocks, referenced. Reordering the members of
  // ManifestTable would silently change what these values mean.
  for (const json& t : j.at("tables"))
    v.tables.push_back({t.at("object_id").get<std::uint64_t>(),
                        t.at("root_block").get<std::uint64_t>(), ReadNumbers(t.at("blocks")),
                        t.at("referenced").get<bool>()});
  v.stale_blocks = ReadNumbers(j.at("stale_blocks"));
  v.noise_blocks = ReadNumbers(j.at("noise_blocks"));
  v.damage = j.at("damage").get<std::vector<std::string>>();
  v.deviations = j.at("deviations").get<std::vector<std::string>>();
  for (const json& item : j.at("items")) v.items.push_back(ReadItem(item));
  return v;
}

ManifestPartitionTable ReadPartitionTable(const json& j) {
  ManifestPartitionTable t;
  const auto kind = PartitionTableFromName(j.at("kind").get<std::string>());
  if (!kind) throw std::runtime_error("unknown partition table " + j.at("kind").get<std::string>());
  t.kind = *kind;
  if (j.contains("disk_id")) t.disk_id = j.at("disk_id").get<std::string>();
  // The presence of this key stands for GPT; for the other kinds the four sector fields stay zero.
  if (j.contains("header_sectors")) {
    t.primary_header_sector = j.at("header_sectors").at(0).get<std::uint64_t>();
    t.backup_header_sector = j.at("header_sectors").at(1).get<std::uint64_t>();
    t.first_usable_sector = j.at("usable_sectors").at(0).get<std::uint64_t>();
    t.last_usable_sector = j.at("usable_sectors").at(1).get<std::uint64_t>();
  }
  for (const json& e : j.at("entries")) {
    ManifestPartition p;
    p.volume = e.at("volume").get<std::uint32_t>();
    p.first_sector = e.at("first_sector").get<std::uint64_t>();
    p.sector_count = e.at("sector_count").get<std::uint64_t>();
    p.type = e.at("type").get<std::string>();
    // Written for GPT entries only, so an MBR entry keeps both strings empty.
    if (e.contains("guid")) p.guid = e.at("guid").get<std::string>();
    if (e.contains("name")) p.name = e.at("name").get<std::string>();
    t.entries.push_back(std::move(p));
  }
  return t;
}

}  // namespace

// The value is used as an index without a check, so it must be one of the enumerators.
const char* PartitionTableName(PartitionTable kind) {
  return kPartitionTableNames[static_cast<int>(kind)];
}

std::optional<PartitionTable> PartitionTableFromName(const std::string& name) {
  for (int i = 0; i < 3; ++i)
    if (name == kPartitionTableNames[i]) return static_cast<PartitionTable>(i);
  return std::nullopt;
}

const char* ExistenceName(Existence existence) {
  return kExistenceNames[static_cast<int>(existence)];
}

// Compares exactly, including case, and gives none for an unknown name, which ReadItem turns into
// an error.
std::optional<Existence> ExistenceFromName(const std::string& name) {
  for (int i = 0; i < 4; ++i)
    if (name == kExistenceNames[i]) return static_cast<Existence>(i);
  return std::nullopt;
}

std::filesystem::path ManifestPathFor(const std::filesystem::path& image) {
  std::filesystem::path out = image;
  // The comparison is case-sensitive: disk.img loses its extension, while DISK.IMG becomes
  // DISK.IMG.manifest.json.
  if (out.extension() == ".img") out.replace_extension();
  // The += operator appends to the file name itself; /= would start a new path component.
  out += ".manifest.json";
  return out;
}

std::string ManifestToJson(const Manifest& manifest) {
  JsonOut out;
  Emit(out, manifest);
  // Text() returns a reference, so without the move the whole document would be copied.
  return std::move(out.Text());
}

// Returns false when opening, writing or closing fails, with one message for all three. `error`
// may be null and is left alone on success. An existing file is emptied on opening, so a failure
// can leave a partial one.
bool WriteManifestJson(const Manifest& manifest, const std::filesystem::path& path,
                       std::string* error) {
  std::FILE* file = std::fopen(path.string().c_str(), "wb");
  bool ok = file != nullptr;
  if (ok) {
    JsonOut out(file);
    Emit(out, manifest);
    ok = out.Finish();
    // fclose stands first so that it runs even when Finish has failed. Its result counts too: the
    // C library may hold the last bytes back until then, and a full disk would show only here.
    ok = std::fclose(file) == 0 && ok;
  }
  if (!ok && error) *error = "cannot write " + path.string();
  return ok;
}

// Parse errors, missing keys, wrong types and unknown names all arrive as exceptions and become
// one message with the prefix "manifest: ". Keys that nothing here asks for are ignored.
std::optional<Manifest> ManifestFromJson(const std::string& text, std::string* error) {
  try {
    const json j = json::parse(text);
    Manifest m;
    m.sector_size = j.at("sector_size").get<std::uint32_t>();
    m.image_bytes = j.at("image_bytes").get<std::uint64_t>();
    m.disk_bytes = j.at("disk_bytes").get<std::uint64_t>();
    m.truncated = j.at("truncated").get<bool>();
    // Manifests written before disks had partition tables have none.
    if (j.contains("partition_table"))
      m.partition_table = ReadPartitionTable(j.at("partition_table"));
    for (const json& n : j.at("noise"))
      m.noise.push_back({n.at("first_sector").get<std::uint64_t>(),
                         n.at("sector_count").get<std::uint64_t>(),
                         n.at("kind").get<std::string>()});
    for (const json& v : j.at("volumes")) m.volumes.push_back(ReadVolume(v));
    return m;
  } catch (const std::exception& e) {
    if (error) *error = std::string("manifest: ") + e.what();
    return std::nullopt;
  }
}

std::optional<Manifest> ReadManifestJson(const std::filesystem::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path.string();
    return std::nullopt;
  }
  std::stringstream text;
  // An empty file leaves the text empty, and the parser then reports the error.
  text << in.rdbuf();
  return ManifestFromJson(text.str(), error);
}

// Scans the items in order, so each call costs time in proportion to their number. The result
// points into volume.items and is valid only while that vector is unchanged.
const ManifestItem* FindItem(const ManifestVolume& volume, const std::string& path) {
  const ManifestItem* found = nullptr;
  for (const ManifestItem& item : volume.items) {
    if (item.path != path) continue;
    // A live item ends the search, but a match that is not live is only remembered, since a live
    // one may follow: with a stale copy at index 3 and the live file at index 7, the result is
    // item 7.
    if (item.existence == Existence::kLive) return &item;
    if (!found) found = &item;
  }
  return found;
}

}  // namespace refsdig::mkimage
