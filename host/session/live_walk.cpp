#include "host/session/live_walk.h"

#include "host/session/item_form.h"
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
  for (const Item& item : items) PutItem(writer, item, ItemForm::kWalked);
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
  const std::optional<std::size_t> count = reader.GetCount(LeastItemBytes(ItemForm::kWalked));
  if (!count) return false;
  for (std::size_t i = 0; i < *count; ++i) {
    Item item;
    if (!GetItem(reader, item, ItemForm::kWalked)) return false;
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
