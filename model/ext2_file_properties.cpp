/*
 * Keeps an ext file's name, mark and shared properties, and moves them to and from a byte stream.
 * The saved form is a 16-bit name length, the name's bytes, the shared fields and the runs, so
 * Save and Load must change together.
 */
#include "model/ext2_file_properties.h"

#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "model/name_field.h"
#include "model/saved_form.h"

namespace refsdig {
namespace {

constexpr std::size_t kMaxNameLength = std::numeric_limits<std::uint16_t>::max();

}  // namespace

void CExt2FileProperties::SetName(const char* name) {
  const char* text = name ? name : kUnknownName;
  // Looks one byte past the limit, so a longer name measures 65536 and can be told from one that
  // just fits.
  const std::string_view whole(text, ::strnlen(text, kMaxNameLength + 1));
  try {
    name_.assign(whole.substr(0, name_field::FitUtf8(whole, kMaxNameLength)));
  } catch (const std::bad_alloc&) {
    // The name held stays.
  }
}

std::uint8_t CExt2FileProperties::ExchangeMark(std::uint8_t mark) {
  const std::uint8_t previous = GetMark();
  marked_ = mark != 0;
  return previous;
}

std::int32_t CExt2FileProperties::Save(IByteStream* stream) {
  if (!stream) return 0;
  const auto length = static_cast<std::uint16_t>(name_.size());
  saved_form::Write(*stream, length);
  saved_form::WriteBytes(*stream, name_.data(), length);
  SaveSizeToDeleted(*stream);
  SavePresentRunBlob(runs_.get(), *stream);
  return 1;
}

std::int32_t CExt2FileProperties::Load(IByteStream* stream) {
  if (!stream) return 0;
  marked_ = false;
  std::uint16_t length = 0;
  if (!saved_form::Read(*stream, length)) return 0;
  if (length != 0) {
    try {
      // Reads into a temporary, so a short read leaves the old name whole. A length of 0 skips
      // this and also keeps the old name.
      std::string name(length, '\0');
      if (!saved_form::ReadBytes(*stream, name.data(), length)) return 0;
      name_ = std::move(name);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  if (!LoadSizeToDeleted(*stream)) return 0;
  runs_.reset();
  return LoadPresentRunBlob(*stream, runs_) ? 1 : 0;
}

}  // namespace refsdig
