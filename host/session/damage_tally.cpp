/*
 * Collects what a search refused as damaged or could not read, and words it for people and for
 * programs. Refusals come in from the library's report and unreadable ranges from the image side;
 * both accumulate in one DamageTally, so several reports can be added before anything is written.
 * A kind's numeric value is its index both in the tally's kinds and in the table of phrases here,
 * which ties counting to wording. Output then goes one of three ways: a one-line summary, a list
 * of lines, or a single JSON object, with kinds that have no refusals left out.
 */
#include "host/session/damage_tally.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "host/base/text_escape.h"

namespace refsdig::host {
namespace {

// The wording of one kind: a key for JSON, then the singular and plural phrases. Rows are found by
// position alone, so a new kind needs its row at the matching place; a missing last row would
// still compile and leave null pointers.
struct KindText {
  const char* json;
  const char* one;
  const char* many;
};

// In the order of the kinds' values.
constexpr KindText kKindTexts[kDamageKindCount] = {
    {"boot_sector", "bad boot sector", "bad boot sectors"},
    {"superblock_header", "bad superblock header", "bad superblock headers"},
    {"superblock_body", "bad superblock body", "bad superblock bodies"},
    {"checkpoint_references", "checkpoint reference past the volume end",
     "checkpoint references past the volume end"},
    {"checkpoint_header", "bad checkpoint header", "bad checkpoint headers"},
    {"checkpoint_body", "bad checkpoint body", "bad checkpoint bodies"},
    {"block_unreadable", "unreadable block", "unreadable blocks"},
    {"block_header", "bad block header", "bad block headers"},
    {"table_header", "bad table header", "bad table headers"},
    {"node_header", "bad node header", "bad node headers"},
    {"entry_header", "bad entry header", "bad entry headers"},
    {"directory_metadata", "bad directory record", "bad directory records"},
    {"file_record", "bad file record", "bad file records"},
    {"extent_past_volume_end", "extent record past the volume end",
     "extent records past the volume end"},
};

// "(block 30)", "(blocks 812, 813)", "(blocks 1, 2, ... and 9 more)".
std::string BlockList(const DamageTally::Kind& kind) {
  if (kind.blocks.empty()) return {};
  // The singular needs both one listed block and a count of one: a single listed block with a
  // count of 5 gives "(blocks 30 and 4 more)".
  std::string text = kind.blocks.size() == 1 && kind.count == 1 ? " (block " : " (blocks ";
  for (std::size_t i = 0; i < kind.blocks.size(); ++i)
    text += fmt::format("{}{}", i ? ", " : "", kind.blocks[i]);
  if (kind.count > kind.blocks.size())
    text += fmt::format(" and {} more", kind.count - kind.blocks.size());
  return text + ")";
}

std::string KindPhrase(std::size_t index, const DamageTally::Kind& kind) {
  const KindText& text = kKindTexts[index];
  return fmt::format("{} {}{}", kind.count, kind.count == 1 ? text.one : text.many,
                     BlockList(kind));
}

// The library's words, kept as given; a line escapes them.
std::string Words(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

// Adds one report on top of what is already held; a null report changes nothing. Counts are added
// in full while the block and refusal lists stop at their limits, so a count may exceed its list,
// and BlockList words the difference as "and N more".
void DamageTally::Add(IDamageReport* report) {
  if (!report) return;
  for (std::uint32_t k = 0; k < kDamageKindCount; ++k) {
    const auto kind = static_cast<DamageKind>(k);
    const std::uint64_t count = report->GetRefusalCount(kind);
    if (count == 0) continue;
    kinds[k].count += count;
    std::array<std::uint64_t, kDamageBlocksKept> blocks{};
    const std::uint32_t kept = report->GetRefusedBlocks(kind, blocks.data(), kDamageBlocksKept);
    // Bounded three ways: by the number the report returns, by the local buffer in case that
    // number is larger, and by the room left after earlier reports.
    for (std::uint32_t i = 0;
         i < kept && i < blocks.size() && kinds[k].blocks.size() < kDamageBlocksKept; ++i)
      kinds[k].blocks.push_back(blocks[i]);
    std::array<DamageRefusal, kDamageRefusalsKept> refusals{};
    const std::uint32_t detailed =
        report->GetRefusalDetails(kind, refusals.data(), kDamageRefusalsKept);
    for (std::uint32_t i = 0;
         i < detailed && i < refusals.size() && kinds[k].refusals.size() < kDamageRefusalsKept;
         ++i) {
      const DamageRefusal& r = refusals[i];
      // The texts are copied into strings, a null one becoming empty, so the tally does not depend
      // on the report's pointers afterwards.
      kinds[k].refusals.push_back(
          {Words(r.Structure), Words(r.Field), Words(r.Expected), r.Found, r.Block, r.ByteOffset});
    }
  }
}

// Marks the ranges already held and the new ones in one fresh bounded map, then replaces the list
// with what the map gives back instead of appending to it. The left-out number grows by the
// caller's figure and by what this map had no room for.
void DamageTally::AddUnreadable(const std::vector<ImageRange>& ranges, std::uint64_t leftOut) {
  ReadMap merged(kMaxUnreadableKept);
  for (const ImageRange& range : unreadable) merged.Mark(range, ByteState::kUnreadable);
  for (const ImageRange& range : ranges) merged.Mark(range, ByteState::kUnreadable);
  unreadable = merged.RangesIn(ByteState::kUnreadable);
  unreadableLeftOut += leftOut + merged.LeftOut();
}

std::uint64_t DamageTally::Total() const {
  std::uint64_t total = 0;
  for (const Kind& kind : kinds) total += kind.count;
  return total;
}

namespace {

// The unreadable ranges named in the one-line summary.
constexpr std::size_t kUnreadableNamed = 8;

// Names at most the first eight ranges: with a count of 11, eight are written out and "and 3 more"
// follows.
std::string UnreadablePhrase(const DamageTally& tally) {
  const std::uint64_t count = tally.UnreadableCount();
  std::string text =
      fmt::format("{} {} of the image could not be read and {} searched as zeros", count,
                  count == 1 ? "range" : "ranges", count == 1 ? "was" : "were");
  for (std::size_t i = 0; i < tally.unreadable.size() && i < kUnreadableNamed; ++i)
    text += fmt::format("{}{} bytes at byte {}", i ? ", " : ": ", tally.unreadable[i].length,
                        tally.unreadable[i].offset);
  if (count > kUnreadableNamed) text += fmt::format(" and {} more", count - kUnreadableNamed);
  return text;
}

}  // namespace

// Empty when there is nothing to tell, so a caller can test the text itself. Two bad block headers
// and one bad file record give "3 structures refused: 2 bad block headers (blocks 812, 813), 1 bad
// file record (block 30)"; unreadable ranges follow after "; ", or stand alone if nothing was
// refused.
std::string DamageSummary(const DamageTally& tally) {
  const std::uint64_t total = tally.Total();
  std::string text;
  if (total != 0) {
    text = fmt::format("{} {} refused:", total, total == 1 ? "structure" : "structures");
    bool first = true;
    for (std::size_t k = 0; k < tally.kinds.size(); ++k) {
      if (tally.kinds[k].count == 0) continue;
      text += (first ? " " : ", ") + KindPhrase(k, tally.kinds[k]);
      first = false;
    }
  }
  if (tally.UnreadableCount() != 0) text += (text.empty() ? "" : "; ") + UnreadablePhrase(tally);
  return text;
}

// The long form: each kind's phrase, then its kept refusals indented below it, then every kept
// unreadable range. Library texts are escaped here because they go out as plain lines, whereas the
// JSON form leaves escaping to its writer.
std::vector<std::string> DamageLines(const DamageTally& tally) {
  std::vector<std::string> lines;
  for (std::size_t k = 0; k < tally.kinds.size(); ++k) {
    const DamageTally::Kind& kind = tally.kinds[k];
    if (kind.count == 0) continue;
    lines.push_back(KindPhrase(k, kind));
    for (const DamageTally::Refusal& r : kind.refusals)
      lines.push_back(fmt::format("  block {}, byte {}: {} {} found {:#x}, expected {}", r.block,
                                  r.byte, EscapeForText(r.structure), EscapeForText(r.field),
                                  r.found, EscapeForText(r.expected)));
  }
  if (tally.UnreadableCount() != 0) {
    const std::uint64_t count = tally.UnreadableCount();
    lines.push_back(fmt::format("{} {} of the image could not be read (searched as zeros)", count,
                                count == 1 ? "range" : "ranges"));
    for (const ImageRange& range : tally.unreadable)
      lines.push_back(fmt::format("  {} bytes at byte {}", range.length, range.offset));
    if (tally.unreadableLeftOut != 0)
      lines.push_back(fmt::format("  and {} more", tally.unreadableLeftOut));
  }
  return lines;
}

// Any format other than exactly "json" gives lines prefixed with "# damage: ". Something is
// written even without damage, so a reader can tell "none" from a report that was never made.
void WriteDamage(std::FILE* out, const DamageTally& tally, const std::string& format) {
  if (format == "json") {
    fmt::print(out, "{}\n", DamageJsonLine(tally));
    return;
  }
  const std::vector<std::string> lines = DamageLines(tally);
  if (lines.empty()) fmt::print(out, "# damage: none\n");
  for (const std::string& line : lines) fmt::print(out, "# damage: {}\n", line);
}

std::string DamageJsonLine(const DamageTally& tally) {
  using Json = nlohmann::ordered_json;
  // Begun as an explicit array, since a default Json value is null and would be written as null
  // rather than [] when no kind has refusals.
  Json kinds = Json::array();
  for (std::size_t k = 0; k < tally.kinds.size(); ++k) {
    const DamageTally::Kind& kind = tally.kinds[k];
    if (kind.count == 0) continue;
    Json refusals = Json::array();
    for (const DamageTally::Refusal& r : kind.refusals)
      refusals.push_back({{"structure", r.structure},
                          {"field", r.field},
                          {"found", r.found},
                          {"expected", r.expected},
                          {"block", r.block},
                          {"byte", r.byte}});
    kinds.push_back({{"kind", kKindTexts[k].json},
                     {"count", kind.count},
                     {"blocks", kind.blocks},
                     {"refusals", std::move(refusals)}});
  }
  Json line = {{"type", "damage"}, {"total", tally.Total()}, {"kinds", std::move(kinds)}};
  // Only where there are any: an image that reads whole keeps its line.
  if (tally.UnreadableCount() != 0) {
    Json unreadable = Json::array();
    // Each range becomes a pair of offset and then length, the reverse of the order in the text
    // lines.
    for (const ImageRange& range : tally.unreadable)
      unreadable.push_back(Json::array({range.offset, range.length}));
    line["unreadable"] = std::move(unreadable);
    line["unreadable_left_out"] = tally.unreadableLeftOut;
  }
  // An indent of -1 keeps the object on one line. The replace handler substitutes bytes that are
  // not valid UTF-8, which the library's texts might hold; the default handler would throw and
  // lose the whole line.
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace refsdig::host
