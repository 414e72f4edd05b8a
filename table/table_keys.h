// The key values and names of table entries that either search acts on.
#pragma once

#include <cstdint>

namespace refsdig {

constexpr std::uint64_t kKeyDirectoryMetadata = 0x10;
constexpr std::uint64_t kKeyVolumeLabel = 0x510;
// Volume-wide entries beside the label; they name no directory or file.
constexpr std::uint64_t kKeysVolumeWide[] = {0x520, 0x530, 0x540};
constexpr std::uint64_t kKeyBlockReference = 0x80000020;
// Only a 24-byte key with that value marks a reference entry.
constexpr std::uint16_t kBlockReferenceKeyLength = 24;
// The value length of a file's named entry: its record.
constexpr std::uint32_t kFileRecordLength = 1040;

inline constexpr char kRecycleBinName[] = "$RECYCLE.BIN";
inline constexpr char kSystemVolumeInformationName[] = "System Volume Information";

}  // namespace refsdig
