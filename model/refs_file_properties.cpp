/*
 * Keeps a ReFS item's fields in one ReFSFileInfo, answers the getters from it, and saves and loads
 * it in one fixed field order. The name lives either in an array of its own, as SetName,
 * AssignName and Load make it, or inside the object's own memory block, as the two-argument
 * CreateReFSFileProperties places it.
 */
#include "model/refs_file_properties.h"

#include <cstring>
#include <limits>
#include <new>

#include "model/name_field.h"
#include "model/saved_form.h"
#include "refsdig/node_receiver.h"

namespace refsdig {

static_assert(kPropertiesKindReFS == kReFSKind, "hosts are told one kind for ReFS");

namespace {

constexpr std::string_view kVolumeRootName = "REFS";

// Hands `out` back so that a getter can return it directly; a null `out` is not written to.
std::uint64_t* Store(std::uint64_t* out, std::uint64_t value) {
  if (out) *out = value;
  return out;
}

}  // namespace

bool ReFSFileInfo::AssignName(std::string_view utf8) noexcept {
  const std::string_view kept =
      utf8.substr(0, name_field::FitUtf8(utf8, std::numeric_limits<std::uint16_t>::max()));
  // The copy is complete before the old name is released, so a failure leaves the old one in
  // place.
  std::unique_ptr<char[]> array = name_field::NewArray(kept, kept.size() + 1);
  if (!array) return false;
  Name = std::move(array);
  // The length leaves out the NUL, while SetName counts it: "REFS" gives 4 here and 5 there.
  NameLength = static_cast<std::uint16_t>(kept.size());
  return true;
}

void CReFSFileProperties::SetName(const char* name) {
  name_field::Set(name, name_field::Counting::WithNul, info_.Name, info_.NameLength);
}

std::uint64_t* CReFSFileProperties::GetCreationTime(std::uint64_t* out) {
  return Store(out, info_.CreationTime);
}

std::uint64_t* CReFSFileProperties::GetModificationTime(std::uint64_t* out) {
  return Store(out, info_.ModificationTime);
}

std::uint64_t* CReFSFileProperties::GetAccessTime(std::uint64_t* out) {
  return Store(out, info_.AccessTime);
}

IDataRunList* CReFSFileProperties::CreateDataRunList() {
  // Each call decodes a new list, which the caller then owns.
  return DecodeRunBlob(info_.Runs.get()).release();
}

std::uint8_t CReFSFileProperties::ExchangeMark(std::uint8_t mark) {
  const std::uint8_t previous = info_.Mark;
  info_.Mark = mark;
  return previous;
}

std::int32_t CReFSFileProperties::Save(IByteStream* stream) {
  if (!stream) return 0;
  using saved_form::Write;
  name_field::Save(*stream, info_.Name.get(), info_.NameLength);
  Write(*stream, info_.Size);
  Write(*stream, info_.Attributes);
  Write(*stream, info_.CreationTime);
  Write(*stream, info_.ModificationTime);
  Write(*stream, info_.AccessTime);
  // Deleted before ChangeTime: the order hosts' files have always had.
  Write(*stream, info_.Deleted);
  Write(*stream, info_.ChangeTime);
  SavePresentRunBlob(info_.Runs.get(), *stream);
  return 1;
}

std::int32_t CReFSFileProperties::Load(IByteStream* stream) {
  if (!stream) return 0;
  using saved_form::Read;
  info_.Mark = 0;
  if (!name_field::Load(*stream, name_field::OnEmpty::KeepName, info_.Name, info_.NameLength))
    return 0;
  // Reading stops at the first failure, so later fields keep their former values. The order must
  // match Save.
  const bool complete = Read(*stream, info_.Size) && Read(*stream, info_.Attributes) &&
                        Read(*stream, info_.CreationTime) &&
                        Read(*stream, info_.ModificationTime) && Read(*stream, info_.AccessTime) &&
                        Read(*stream, info_.Deleted) && Read(*stream, info_.ChangeTime) &&
                        LoadPresentRunBlob(*stream, info_.Runs);
  return complete ? 1 : 0;
}

ReFSPropertiesRef CreateReFSFileProperties() noexcept {
  return ReFSPropertiesRef(new (std::nothrow) CReFSFileProperties);
}

ReFSPropertiesRef CreateReFSFileProperties(ReFSFileInfo&& info, std::string_view name) noexcept {
  const std::string_view kept =
      name.substr(0, name_field::FitUtf8(name, std::numeric_limits<std::uint16_t>::max()));
  // The name and its NUL lie right behind the object.
  void* storage = ::operator new(sizeof(CReFSFileProperties) + kept.size() + 1, std::nothrow);
  if (!storage) return nullptr;
  // The object is built at the start of the block, leaving the bytes behind it for the text.
  ReFSPropertiesRef properties(::new (storage) CReFSFileProperties);
  char* text = static_cast<char*>(storage) + sizeof(CReFSFileProperties);
  if (!kept.empty()) std::memcpy(text, kept.data(), kept.size());
  text[kept.size()] = '\0';
  // This pointer lies inside the object's block and was never allocated by itself, so it must not
  // be freed as an array; the deleter is made with true for such a name.
  info.Name = NameArray(text, NameRelease(true));
  info.NameLength = static_cast<std::uint16_t>(kept.size());
  // This replaces all of Info(), so the name has to be in `info` beforehand.
  properties->Info() = std::move(info);
  return properties;
}

ReFSPropertiesRef CreateVolumeRootProperties(const CSearchedPartitionInfo* /*record*/) noexcept {
  ReFSPropertiesRef properties = CreateReFSFileProperties();
  if (!properties || !properties->Info().AssignName(kVolumeRootName)) return nullptr;
  properties->SetAttributes(kAttributeDirectory);
  return properties;
}

// Null when the object is of another class or the pointer is null.
CReFSFileProperties* AsReFSFileProperties(IFileProperties* properties) {
  return dynamic_cast<CReFSFileProperties*>(properties);
}

}  // namespace refsdig
