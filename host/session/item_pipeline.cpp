#include "host/session/item_pipeline.h"

#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "host/session/node_reading.h"
#include "host/session/saved_properties.h"
#include "refsdig/file_properties.h"

namespace refsdig::host {
namespace {

// About ten thousand nodes a chunk: few enough hand-overs that the lock is
// not felt, small enough that the making thread starts early.
constexpr std::size_t kChunkBytes = 1 << 20;
// Chunks shipped and not yet made into items; the search waits beyond it,
// so that a slow making thread holds back memory, not the other way round.
constexpr std::size_t kChunksInFlight = 4;

constexpr std::size_t kHeaderBytes = 8 + 8 + 4;

template <typename T>
T Get(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

}  // namespace

bool ItemPipeline::Add(CFileNode& node) {
  IFileProperties* properties = node.GetProperties();
  if (!properties) return true;  // lists nothing, as before it was taken
  std::size_t header = 0;
  try {
    Making& making = maker_.State();
    if (making.failed) return false;
    if (!filling_) {
      const std::lock_guard lock(making.mutex);
      if (!making.spare.empty()) {
        filling_ = std::move(making.spare.back());
        making.spare.pop_back();
      }
    }
    if (!filling_) {
      filling_ = std::make_unique<Chunk>();
      filling_->forms.Reserve(kChunkBytes + kChunkBytes / 4);
    }
    SavedBytes& forms = filling_->forms;
    header = forms.Size();
    const std::int64_t ids[] = {node.GetId(), node.GetParentId()};
    std::uint32_t length = kMade;
    forms.Append(ids, sizeof ids);
    forms.Append(&length, sizeof length);
    if (properties->GetFileSystemKind() == kPropertiesKindReFS) {
      SaveCapture capture(forms);
      properties->Save(&capture);
      const std::span<const std::uint8_t> form = forms.View().subspan(header + kHeaderBytes);
      const std::optional<SavedReFSLayout> layout = LayOutSavedReFSForm(form);
      if (layout && layout->whole && form.size() < kMade)
        length = static_cast<std::uint32_t>(form.size());
    }
    if (length == kMade) {
      // Not a whole form: the getters tell the rest, here, while the node is.
      forms.Truncate(header + kHeaderBytes);
      Item item;
      ReadItem(node, item);
      filling_->made.push_back(std::move(item));
    }
    std::memcpy(forms.Data() + header + 16, &length, sizeof length);
  } catch (const std::bad_alloc&) {
    // Nothing of the node stays: a record without its item would shift
    // every item after it.
    if (filling_) filling_->forms.Truncate(header);
    return false;
  }
  ++count_;
  try {
    if (filling_->forms.Size() >= kChunkBytes) Ship();
  } catch (const std::bad_alloc&) {
    // The chunk stays, whole, and goes with a later node.
  }
  return true;
}

void ItemPipeline::Ship() {
  if (!filling_) return;
  Making& making = maker_.State();
  std::unique_lock lock(making.mutex);
  if (maker_.Threads() == 0 && !making.failed) {
    if (!maker_.Start([](Making& shared, unsigned) { shared.Run(); }, 0)) {
      // No thread: the items are made here instead.
      lock.unlock();
      making.MakeHere(*filling_);
      return;
    }
  }
  // Unless the maker is gone: a failure closed it, and Finish says so.
  making.changed.wait(lock, [&making] {
    return making.shipped.size() < kChunksInFlight || making.failed.load() || making.finished;
  });
  making.shipped.push_back(std::move(filling_));
  lock.unlock();
  making.changed.notify_all();
}

void ItemPipeline::Making::MakeItems(Chunk& chunk) {
  thread_local SavedReFSFacts facts;
  const std::span<const std::uint8_t> forms = chunk.forms.View();
  std::size_t made = 0;
  // The records were written whole by Add; their lengths are its own.
  for (std::size_t at = 0; at < forms.size();) {
    Item item;
    item.id = Get<std::int64_t>(forms, at);
    item.parentId = Get<std::int64_t>(forms, at + 8);
    const auto length = Get<std::uint32_t>(forms, at + 16);
    at += kHeaderBytes;
    if (length == kMade) {
      Item& ready = chunk.made[made++];
      ready.id = item.id;
      ready.parentId = item.parentId;
      items.push_back(std::move(ready));
      continue;
    }
    // Add wrote only whole forms.
    ReadSavedReFSFacts(forms.subspan(at, length), facts);
    TakeSavedFacts(facts, item);
    items.push_back(std::move(item));
    at += length;
  }
}

void ItemPipeline::Making::MakeHere(Chunk& chunk) {
  // After a failure the rest is dropped: the items would have a gap.
  if (!failed) {
    try {
      MakeItems(chunk);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  }
  chunk.forms.Clear();
  chunk.made.clear();
}

void ItemPipeline::Making::Close() noexcept {
  {
    const std::lock_guard lock(mutex);
    finished = true;
  }
  changed.notify_all();
}

void ItemPipeline::Making::Run() {
  std::unique_lock lock(mutex);
  for (;;) {
    changed.wait(lock, [this] { return !shipped.empty() || finished; });
    if (shipped.empty()) return;
    std::unique_ptr<Chunk> chunk = std::move(shipped.front());
    shipped.pop_front();
    lock.unlock();
    changed.notify_all();
    MakeHere(*chunk);
    lock.lock();
    // A spare that cannot be kept is only freed.
    try {
      spare.push_back(std::move(chunk));
    } catch (const std::bad_alloc&) {
    }
  }
}

std::optional<ItemList> ItemPipeline::Finish() {
  Making& making = maker_.State();
  if (filling_ && filling_->forms.Size() != 0) {
    if (maker_.Threads() != 0)
      Ship();
    else
      // A walk too small to fill a chunk never started the thread.
      making.MakeHere(*filling_);
  }
  filling_.reset();
  // The shipped chunks are made before the maker ends.
  maker_.Join();
  making.spare.clear();
  count_ = 0;
  const bool failed = making.failed;
  making.failed = false;
  making.finished = false;
  if (failed) {
    making.items.clear();
    return std::nullopt;
  }
  return std::exchange(making.items, ItemList());
}

}  // namespace refsdig::host
