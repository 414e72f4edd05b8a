// The keys and values of table entries: directory metadata, file records,
// sub-directory links, object-table references and the volume table's
// entries. Their sizes are known before anything is encoded, so that the
// plan can pack tables; encoding checks that the two agree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/node_encoding.h"
#include "tools/volume_plan.h"

namespace refsdig::mkimage {

std::vector<std::uint8_t> U64Key(std::uint64_t value, std::size_t length);
std::vector<std::uint8_t> NameKey(std::uint16_t kind, const std::u16string& name);
std::vector<std::uint8_t> ObjectKey(ObjectKeyForm form, std::uint64_t object_id);
std::vector<std::uint8_t> Reference(std::uint64_t block, std::uint64_t checksum);
std::vector<std::uint8_t> ExtentIndexKey(std::uint64_t file_block);
// The volume label as stored, with its terminating NUL when asked for.
std::vector<std::uint8_t> LabelBytes(const VolumeDescription& volume);
// File blocks before run `run` of the file.
std::uint64_t FileBlockAt(const FileItem& file, std::uint32_t run);

// The size an entry will have once encoded.
std::uint32_t EntryBytes(const VolumePlan& plan, EntryKind kind, std::uint32_t index);

// The entry itself; `serial` is the volume's serial number, which the volume
// information entry repeats. The plan's blocks and checksums of whatever it
// refers to must be set.
NodeEntry EncodeEntry(const VolumePlan& plan, const EntryRef& entry, std::uint64_t serial);

}  // namespace refsdig::mkimage
