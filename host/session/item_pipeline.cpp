#include "host/session/item_pipeline.h"

#include <cstring>
#include <new>
#include <span>
#include <system_error>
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

ItemPipeline::~ItemPipeline() {
  {
    const std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
  if (maker_.joinable()) maker_.join();
}

bool ItemPipeline::Add(CFileNode& node) {
  IFileProperties* properties = node.GetProperties();
  if (!properties) return true;  // lists nothing, as before it was taken
  std::size_t header = 0;
  try {
    if (failed_) return false;
    if (!filling_) {
      const std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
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
  std::unique_lock lock(mutex_);
  if (!maker_.joinable() && !failed_) {
    try {
      maker_ = std::thread([this] { RunMaker(); });
    } catch (const std::system_error&) {
      // No thread: the items are made here instead.
      lock.unlock();
      MakeHere(*filling_);
      return;
    }
  }
  changed_.wait(lock, [this] { return shipped_.size() < kChunksInFlight || failed_.load(); });
  shipped_.push_back(std::move(filling_));
  lock.unlock();
  changed_.notify_all();
}

void ItemPipeline::MakeItems(Chunk& chunk) {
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
      items_.push_back(std::move(ready));
      continue;
    }
    // Add wrote only whole forms.
    ReadSavedReFSFacts(forms.subspan(at, length), facts);
    TakeSavedFacts(facts, item);
    items_.push_back(std::move(item));
    at += length;
  }
}

void ItemPipeline::MakeHere(Chunk& chunk) {
  // After a failure the rest is dropped: the items would have a gap.
  if (!failed_) {
    try {
      MakeItems(chunk);
    } catch (const std::bad_alloc&) {
      failed_ = true;
    }
  }
  chunk.forms.Clear();
  chunk.made.clear();
}

void ItemPipeline::RunMaker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !shipped_.empty() || finished_; });
    if (shipped_.empty()) return;
    std::unique_ptr<Chunk> chunk = std::move(shipped_.front());
    shipped_.pop_front();
    lock.unlock();
    changed_.notify_all();
    MakeHere(*chunk);
    lock.lock();
    // A spare that cannot be kept is only freed.
    try {
      spare_.push_back(std::move(chunk));
    } catch (const std::bad_alloc&) {
    }
  }
}

std::optional<ItemList> ItemPipeline::Finish() {
  if (filling_ && filling_->forms.Size() != 0) {
    if (maker_.joinable())
      Ship();
    else
      // A walk too small to fill a chunk never started the thread.
      MakeHere(*filling_);
  }
  filling_.reset();
  {
    const std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
  if (maker_.joinable()) maker_.join();
  spare_.clear();
  count_ = 0;
  const bool failed = failed_;
  failed_ = false;
  finished_ = false;
  if (failed) {
    items_.clear();
    return std::nullopt;
  }
  return std::exchange(items_, ItemList());
}

}  // namespace refsdig::host
