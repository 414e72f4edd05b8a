#include "model/raw_file_properties.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>

#include "model/name_field.h"
#include "model/saved_form.h"
#include "platform/windows_api.h"

namespace refsdig {
namespace {

constexpr std::size_t kMaxTextLength = std::numeric_limits<std::uint8_t>::max();

// Year, month, day, hour, minute, second. The width keeps every number
// within an int, so no digit string can overflow the conversion.
constexpr const char* kColonPattern = "%9d:%9d:%9d %9d:%9d:%9d";
constexpr const char* kDashPattern = "%9d-%9d-%9d %9d-%9d-%9d";
constexpr int kTimeFields = 6;
constexpr unsigned kHighHalfShift = 32;

// The FILETIME of a text in either pattern; 0 when it names no valid time.
std::uint64_t FileTimeFromText(const std::string& text) {
  if (text.empty()) return 0;
  int f[kTimeFields] = {};
  if (std::sscanf(text.c_str(), kColonPattern, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) !=
      kTimeFields) {
    // Fields the second pattern does not reach keep what the first read.
    std::sscanf(text.c_str(), kDashPattern, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
  }
  // A number that a SYSTEMTIME field cannot hold must not wrap into a
  // valid one.
  for (const int value : f)
    if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) return 0;
  platform::SYSTEMTIME systemTime{};
  systemTime.wYear = static_cast<std::uint16_t>(f[0]);
  systemTime.wMonth = static_cast<std::uint16_t>(f[1]);
  systemTime.wDay = static_cast<std::uint16_t>(f[2]);
  systemTime.wHour = static_cast<std::uint16_t>(f[3]);
  systemTime.wMinute = static_cast<std::uint16_t>(f[4]);
  systemTime.wSecond = static_cast<std::uint16_t>(f[5]);
  platform::FILETIME fileTime{};
  if (!platform::SystemTimeToFileTime(&systemTime, &fileTime)) return 0;
  return (std::uint64_t{fileTime.dwHighDateTime} << kHighHalfShift) | fileTime.dwLowDateTime;
}

bool AssignText(std::string& field, std::string_view text) noexcept {
  try {
    field.assign(text.substr(0, name_field::FitUtf8(text, kMaxTextLength)));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// An 8-bit length, then the bytes.
void SaveText(IByteStream& stream, const std::string& text) {
  const auto length = static_cast<std::uint8_t>(std::min(text.size(), kMaxTextLength));
  saved_form::Write(stream, length);
  saved_form::WriteBytes(stream, text.data(), length);
}

[[nodiscard]] bool LoadText(IByteStream& stream, std::string& text) {
  std::uint8_t length = 0;
  if (!saved_form::Read(stream, length)) return false;
  try {
    std::string loaded(length, '\0');
    if (!saved_form::ReadBytes(stream, loaded.data(), length)) return false;
    text = std::move(loaded);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

void CRAWFileProperties::SetName(const char* name) {
  name_field::Set(name, name_field::Counting::WithoutNul, name_, nameLength_);
}

std::uint64_t* CRAWFileProperties::GetCreationTime(std::uint64_t* out) {
  return Store(out, FileTimeFromText(timeText_));
}

std::uint64_t* CRAWFileProperties::GetModificationTime(std::uint64_t* out) {
  return Store(out, FileTimeFromText(timeText_));
}

void CRAWFileProperties::GetFileType(std::int32_t* code, HostString* text) noexcept {
  if (code) *code = fileTypeCode_;
  // The type text was cut to its saved length when it was set.
  if (text) AssignTo(*text, fileTypeText_);
}

void CRAWFileProperties::GetRawValues(std::uint64_t* first, std::uint64_t* second) {
  if (first) *first = rawValue1_;
  if (second) *second = rawValue2_;
}

void CRAWFileProperties::ReplaceDataRuns(IDataRunList* list, std::uint64_t size) {
  if (!runs_) return;
  runs_ = EncodeRunBlob(list);
  size_ = size;
}

bool CRAWFileProperties::SetTimeText(std::string_view text) noexcept {
  return AssignText(timeText_, text);
}

bool CRAWFileProperties::SetFileType(std::int32_t code, std::string_view text) noexcept {
  if (!AssignText(fileTypeText_, text)) return false;
  fileTypeCode_ = code;
  return true;
}

std::int32_t CRAWFileProperties::Save(IByteStream* stream) {
  if (!stream) return 0;
  using saved_form::Write;
  name_field::Save(*stream, name_.get(), nameLength_);
  SaveText(*stream, timeText_);
  Write(*stream, size_);
  Write(*stream, attributes_);
  Write(*stream, deleted_);
  Write(*stream, fileTypeCode_);
  SaveText(*stream, fileTypeText_);
  Write(*stream, rawValue1_);
  Write(*stream, rawValue2_);
  // The loader always reads a blob: an object without runs saves an empty
  // one, which loads back as no runs.
  SaveRunBlob(runs_.get(), stream);
  return 1;
}

std::int32_t CRAWFileProperties::Load(IByteStream* stream) {
  if (!stream) return 0;
  using saved_form::Read;
  if (!name_field::Load(*stream, name_field::OnEmpty::ClearName, name_, nameLength_) ||
      !LoadText(*stream, timeText_) || !Read(*stream, size_) || !Read(*stream, attributes_) ||
      !Read(*stream, deleted_) || !Read(*stream, fileTypeCode_) ||
      !LoadText(*stream, fileTypeText_) || !Read(*stream, rawValue1_) || !Read(*stream, rawValue2_))
    return 0;
  runs_ = LoadRunBlob(stream);
  if (!runs_) return 0;
  if (!runs_->Pairs() && runs_->ResidentValue == 0) runs_.reset();
  return 1;
}

}  // namespace refsdig
