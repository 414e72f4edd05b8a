#include "host/session/live_walk.h"

#include "host/session/saved_form.h"

namespace refsdig::host {
namespace {

// "rdLW" and the form's version: a file of anything else is no walk.
constexpr std::uint32_t kMagic = 0x574C6472;
constexpr std::uint8_t kVersion = 1;

constexpr std::uint8_t kWalked = 1;
constexpr std::uint8_t kInterrupted = 2;
constexpr std::uint8_t kLabelled = 4;
constexpr std::uint8_t kKnownFlags = kWalked | kInterrupted | kLabelled;

// Identifier, parent, name length, size, attributes, state, four times and
// the run count: the least an item takes, so that a count is bounded by
// the bytes that follow it.
constexpr std::size_t kLeastItemBytes = 8 + 8 + 4 + 8 + 2 + 1 + 4 * 8 + 4;
constexpr std::size_t kRunBytes = 8 + 8;

bool LoadItem(FormReader& reader, Item& item) {
  const auto id = reader.Get<std::int64_t>();
  const auto parent = reader.Get<std::int64_t>();
  std::optional<std::string> name = reader.GetText();
  const auto size = reader.Get<std::uint64_t>();
  const auto attributes = reader.Get<std::uint16_t>();
  const auto state = reader.Get<std::uint8_t>();
  const auto created = reader.Get<std::uint64_t>();
  const auto modified = reader.Get<std::uint64_t>();
  const auto changed = reader.Get<std::uint64_t>();
  const auto accessed = reader.Get<std::uint64_t>();
  if (!accessed || *state > static_cast<std::uint8_t>(ItemState::kUnknown)) return false;
  const std::optional<std::size_t> runs = reader.GetCount(kRunBytes);
  if (!runs) return false;
  item.id = *id;
  item.parentId = *parent;
  item.name = std::move(*name);
  item.size = *size;
  item.attributes = *attributes;
  item.state = static_cast<ItemState>(*state);
  item.created = *created;
  item.modified = *modified;
  item.changed = *changed;
  item.accessed = *accessed;
  item.runs.reserve(*runs);
  for (std::size_t i = 0; i < *runs; ++i) {
    const auto first = reader.Get<std::int64_t>();
    const auto count = reader.Get<std::uint64_t>();
    if (!count) return false;
    item.runs.push_back({*first, *count});
  }
  return true;
}

}  // namespace

std::string SaveLiveWalk(const LiveWalk& facts, const ItemList& items) {
  FormWriter writer;
  writer.Put(kMagic);
  writer.Put(kVersion);
  writer.Put(facts.byteOffset);
  writer.Put(facts.sectorSize);
  writer.Put(static_cast<std::uint8_t>((facts.walked ? kWalked : 0) |
                                       (facts.interrupted ? kInterrupted : 0) |
                                       (facts.label ? kLabelled : 0)));
  writer.Put(facts.failedReads);
  writer.PutText(facts.failureReason);
  if (facts.label) writer.PutText(*facts.label);
  writer.Put(static_cast<std::uint64_t>(items.size()));
  for (const Item& item : items) {
    writer.Put(item.id);
    writer.Put(item.parentId);
    writer.PutText(item.name);
    writer.Put(item.size);
    writer.Put(item.attributes);
    writer.Put(static_cast<std::uint8_t>(item.state));
    writer.Put(item.created);
    writer.Put(item.modified);
    writer.Put(item.changed);
    writer.Put(item.accessed);
    writer.Put(static_cast<std::uint64_t>(item.runs.size()));
    for (const ClusterRun& run : item.runs) {
      writer.Put(run.first);
      writer.Put(run.count);
    }
  }
  return writer.Take();
}

namespace {

bool LoadWalk(FormReader& reader, LiveWalk& walk) {
  const auto magic = reader.Get<std::uint32_t>();
  const auto version = reader.Get<std::uint8_t>();
  const auto byteOffset = reader.Get<std::uint64_t>();
  const auto sectorSize = reader.Get<std::uint32_t>();
  const auto flags = reader.Get<std::uint8_t>();
  const auto failedReads = reader.Get<std::uint64_t>();
  std::optional<std::string> reason = reader.GetText();
  if (!reason || *magic != kMagic || *version != kVersion || (*flags & ~kKnownFlags) != 0)
    return false;
  walk.byteOffset = *byteOffset;
  walk.sectorSize = *sectorSize;
  walk.walked = (*flags & kWalked) != 0;
  walk.interrupted = (*flags & kInterrupted) != 0;
  walk.failedReads = *failedReads;
  walk.failureReason = std::move(*reason);
  if ((*flags & kLabelled) != 0) {
    walk.label = reader.GetText();
    if (!walk.label) return false;
  }
  const std::optional<std::size_t> count = reader.GetCount(kLeastItemBytes);
  if (!count) return false;
  for (std::size_t i = 0; i < *count; ++i) {
    Item item;
    if (!LoadItem(reader, item)) return false;
    walk.items.push_back(std::move(item));
  }
  return true;
}

}  // namespace

std::optional<std::vector<LiveWalk>> LoadLiveWalks(std::span<const std::uint8_t> saved) {
  FormReader reader(saved);
  std::vector<LiveWalk> walks;
  // Each form takes bytes, so the loop ends with them.
  while (reader.Left() != 0)
    if (!LoadWalk(reader, walks.emplace_back())) return std::nullopt;
  return walks;
}

}  // namespace refsdig::host
