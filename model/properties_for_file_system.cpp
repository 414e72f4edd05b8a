/*
 * Turns a file-system type number into new properties that present a partition as a directory. The
 * switch picks the class and the name, and Named fills the object in and returns it as a general
 * reference. CFileSystemNode::Clone stores the result in the clone.
 */
#include "model/exfat_file_properties.h"
#include "model/ext2_file_properties.h"
#include "model/fat_file_properties.h"
#include "model/node_makers.h"
#include "model/ntfs_file_properties.h"
#include "model/raw_file_properties.h"
#include "model/refs_file_properties.h"

namespace refsdig {
namespace {

// A partition's clone is shown as a directory named after its file system.
template <class Ref>
PropertiesRef Named(Ref properties, const char* name) {
  // Creation can yield nothing; the caller then gets none too.
  if (!properties) return nullptr;
  properties->SetName(name);
  properties->SetAttributes(kAttributeDirectory);
  // The single reference moves from the concrete type to the general one, its count unchanged.
  return PropertiesRef(properties.release());
}

}  // namespace

PropertiesRef CreatePropertiesForFileSystem(std::uint32_t type) {
  switch (type) {
    case 0: return Named(CreateFATFileProperties(), "FAT12");
    case 1: return Named(CreateFATFileProperties(), "FAT16");
    case 2: return Named(CreateFATFileProperties(), "FAT32");
    case 3: return Named(CreateNTFSFileProperties(), "NTFS");
    case 4: return Named(CreateExt2FileProperties(), "EXT2");
    case 5: return Named(CreateExt2FileProperties(), "EXT3");
    case 6: return Named(CreateRAWFileProperties(), "RAW");
    case 7: return Named(CreateExFatFileProperties(), "EXFAT");
    case 9: return Named(CreateExt2FileProperties(), "EXT4");
    case 10: return Named(CreateReFSFileProperties(), "ReFS");
    default: return nullptr;  // 8 has no properties class; 11 and above are unknown
  }
}

}  // namespace refsdig
