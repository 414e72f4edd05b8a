#include "model/file_node.h"
#include "model/refs_file_properties.h"
#include "refsdig/sector_device.h"

namespace refsdig {

PropertiesRef CreatePropertiesForFileSystem(std::uint32_t type) {
  switch (type) {
    case kFileSystemTypeReFS: {
      ReFSPropertiesRef properties = CreateReFSFileProperties();
      if (!properties) return nullptr;
      properties->SetName("ReFS");
      properties->SetAttributes(kAttributeDirectory);
      return PropertiesRef(properties.release());
    }
    default: return nullptr;
  }
}

}  // namespace refsdig
