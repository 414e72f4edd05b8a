// The properties of one found directory or file: name, size, attributes,
// time stamps, deleted flag, data runs. Shared by the property classes of
// several file systems, so hosts may implement it too; everything a class
// derived from it needs is inline here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "refsdig/abi.h"
#include "refsdig/byte_stream.h"
#include "refsdig/data_run_list.h"
#include "refsdig/host_containers.h"

namespace refsdig {

// What GetFileSystemKind reports, per property class.
constexpr std::int32_t kPropertiesKindNTFS = 0;
constexpr std::int32_t kPropertiesKindFAT = 1;
constexpr std::int32_t kPropertiesKindExt = 2;
constexpr std::int32_t kPropertiesKindRaw = 3;
constexpr std::int32_t kPropertiesKindExFat = 4;
constexpr std::int32_t kPropertiesKindReFS = 6;

// Windows file attribute bits.
constexpr std::uint16_t kAttributeDirectory = 0x10;

// Declares a class's GetTimeText, whose text is `view`, in the slot's form
// for the compiler.
#if REFSDIG_HOST_CONTAINERS_BY_HAND
#define REFSDIG_GET_TIME_TEXT(view)                                                     \
  ::refsdig::HostString* GetTimeText(::refsdig::HostString* result) noexcept override { \
    return ::refsdig::MakeHostString(result, (view));                                   \
  }
#else
#define REFSDIG_GET_TIME_TEXT(view) \
  ::refsdig::HostString GetTimeText() noexcept override { return ::refsdig::MakeHostString(view); }
#endif

// Reference counted: made with a count of 1, destroyed by the Release that
// brings it to 0. Save and Load return 0 without a stream; a Load also
// returns 0 when it stopped at a read that did not deliver its full count
// (the fields read before it keep their new values).
class IFileProperties {
 public:
  IFileProperties(const IFileProperties&) = delete;
  IFileProperties& operator=(const IFileProperties&) = delete;

  // The order of the virtual operations below is the interface.
  virtual std::uint16_t GetNameLength() = 0;
  virtual void SetName(const char* name) = 0;
  virtual const char* GetName() = 0;  // may be none
  virtual std::uint64_t GetSize() = 0;
  virtual std::uint16_t GetAttributes() = 0;
  // A string by value: with Microsoft's ABI the caller passes the storage
  // of the result after `this` and gets its address back, which is what
  // the pointer form, for g++ on Windows, makes of the same call.
#if REFSDIG_HOST_CONTAINERS_BY_HAND
  virtual HostString* GetTimeText(HostString* result) = 0;
#else
  virtual HostString GetTimeText() = 0;
#endif
  // Each stores its FILETIME at `out` and returns `out`.
  virtual std::uint64_t* GetCreationTime(std::uint64_t* out) = 0;
  virtual std::uint64_t* GetModificationTime(std::uint64_t* out) = 0;
  virtual std::uint64_t* GetAccessTime(std::uint64_t* out) = 0;
  virtual std::uint8_t IsDeleted() = 0;
  virtual void SetDeleted(std::uint8_t deleted) = 0;
  // A new list on every call, the caller's to destroy; none without runs.
  virtual IDataRunList* CreateDataRunList() = 0;
  virtual std::uint32_t GetFieldMask() = 0;
  virtual std::uint8_t GetMark() = 0;
  virtual std::uint8_t ExchangeMark(std::uint8_t mark) = 0;
  virtual std::int32_t Save(IByteStream* stream) = 0;
  virtual std::int32_t GetFileSystemKind() = 0;
  virtual std::int32_t Load(IByteStream* stream) = 0;
  // Replaces `*text` when the class has a type text.
  virtual void GetFileType(std::int32_t* /*code*/, HostString* /*text*/) {}
  virtual void GetRawValues(std::uint64_t* /*first*/, std::uint64_t* /*second*/) {}
  virtual std::uint8_t GetExtraFlag() { return 0; }
  virtual void ReplaceDataRuns(IDataRunList* /*list*/, std::uint64_t /*size*/) {}
  // Slot 22; only Release destroys properties.
#if REFSDIG_DESTRUCTOR_SLOT
  REFSDIG_DESTRUCTOR_SLOT_OF(IFileProperties)
#endif

  // Returns the new count.
  std::uint32_t AddRef() noexcept { return Count().fetch_add(1, std::memory_order_relaxed) + 1; }
  // Returns the new count; at 0 the object is gone.
  std::uint32_t Release() noexcept {
    const std::uint32_t left = Count().fetch_sub(1, std::memory_order_acq_rel) - 1;
#if REFSDIG_DESTRUCTOR_SLOT
    if (left == 0) DeleteObject(this);
#else
    if (left == 0) delete this;
#endif
    return left;
  }

 protected:
  IFileProperties() = default;
#if REFSDIG_DESTRUCTOR_SLOT
  ~IFileProperties() = default;
#else
  virtual ~IFileProperties() = default;
#endif

 private:
  std::atomic_ref<std::uint32_t> Count() noexcept {
    return std::atomic_ref<std::uint32_t>(referenceCount_);
  }

  // The first data member: hosts find the count right after the table of
  // virtual operations.
  alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t referenceCount_ = 1;
  // Holds the derived classes' fields at 16 on every compiler: g++ would
  // otherwise put them in the tail padding of this class, at 12.
  [[maybe_unused]] std::uint32_t reserved_ = 0;
};
static_assert(sizeof(IFileProperties) == 16);

// The text of GetTimeText, however the slot hands it over.
inline HostString TakeTimeText(IFileProperties& properties) {
#if REFSDIG_HOST_CONTAINERS_BY_HAND
  alignas(HostString) unsigned char storage[sizeof(HostString)];
  HostString* made = properties.GetTimeText(reinterpret_cast<HostString*>(storage));
  HostString text(static_cast<HostString&&>(*made));
  made->~HostString();
  return text;
#else
  return properties.GetTimeText();
#endif
}

// Owns one reference.
struct ReleaseRef {
  void operator()(IFileProperties* properties) const noexcept { properties->Release(); }
};
using PropertiesRef = std::unique_ptr<IFileProperties, ReleaseRef>;

}  // namespace refsdig
