/*
 * Writes an item as a flat run of fields and reads it back. The layout carries no tags and no mark
 * of its form, so PutItem and GetItem must name the same fields in the same order and width, and
 * the reader must be given the ItemForm the writer used. A walked item with an empty name and no
 * runs takes 71 bytes, a listed one 79, and each run adds 16.
 */
#include "host/session/item_form.h"

#include <optional>
#include <string>
#include <utility>

namespace refsdig::host {
namespace {

// A run's first cluster and its count.
constexpr std::size_t kRunBytes = 8 + 8;

}  // namespace

void PutItem(FormWriter& writer, const Item& item, ItemForm form) {
  writer.Put(item.id);
  writer.Put(item.parentId);
  writer.PutText(item.name);
  writer.Put(item.size);
  writer.Put(item.attributes);
  writer.Put(static_cast<std::uint8_t>(item.state));
  if (form == ItemForm::kListed) writer.Put(item.reallocatedClusters);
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

bool GetItem(FormReader& reader, Item& item, ItemForm form) {
  const auto id = reader.Get<std::int64_t>();
  const auto parent = reader.Get<std::int64_t>();
  std::optional<std::string> name = reader.GetText();
  const auto size = reader.Get<std::uint64_t>();
  const auto attributes = reader.Get<std::uint16_t>();
  const auto state = reader.Get<std::uint8_t>();
  // A walked item has no such field: the zero set here stays and becomes its count.
  std::optional<std::uint64_t> reallocated = 0;
  if (form == ItemForm::kListed) reallocated = reader.Get<std::uint64_t>();
  const auto created = reader.Get<std::uint64_t>();
  const auto modified = reader.Get<std::uint64_t>();
  const auto changed = reader.Get<std::uint64_t>();
  const auto accessed = reader.Get<std::uint64_t>();
  // The reader fails for good at its first short load, so the last one
  // stands for all before it.
  if (!accessed || *state > static_cast<std::uint8_t>(ItemState::kUnknown)) return false;
  // kRunBytes must match the two loads a run takes in the loop below.
  const std::optional<std::size_t> runs = reader.GetCount(kRunBytes);
  if (!runs) return false;
  item.id = *id;
  item.parentId = *parent;
  item.name = std::move(*name);
  item.size = *size;
  item.attributes = *attributes;
  item.state = static_cast<ItemState>(*state);
  item.reallocatedClusters = *reallocated;
  item.created = *created;
  item.modified = *modified;
  item.changed = *changed;
  item.accessed = *accessed;
  // Runs are appended to those `item` already holds, so callers pass one without runs.
  item.runs.reserve(*runs);
  for (std::size_t i = 0; i < *runs; ++i) {
    const auto first = reader.Get<std::int64_t>();
    const auto count = reader.Get<std::uint64_t>();
    // Testing the second load covers the first. The item is already partly filled here.
    if (!count) return false;
    item.runs.push_back({*first, *count});
  }
  return true;
}

}  // namespace refsdig::host
