// Everything a host needs: the interfaces and the two exported factories.
#pragma once

#include "refsdig/byte_stream.h"
#include "refsdig/data_run_list.h"
#include "refsdig/export.h"
#include "refsdig/file_node.h"
#include "refsdig/file_properties.h"
#include "refsdig/item_versions.h"
#include "refsdig/node_receiver.h"
#include "refsdig/partition_info.h"
#include "refsdig/progress.h"
#include "refsdig/search_controllers.h"
#include "refsdig/sector_device.h"

extern "C" {
// Each makes a controller, stores its pointer in `*slot` and returns it; on
// failure both are null. The host destroys the controller through its
// virtual destructor.
REFSDIG_EXPORT refsdig::IQuickFileSystemSearchController* KyCreateReFSQuickSearcher(
    refsdig::IQuickFileSystemSearchController** slot);
REFSDIG_EXPORT refsdig::ICompleteFileSystemSearchController* KyCreateReFSSearcher(
    refsdig::ICompleteFileSystemSearchController** slot);
}
