// The controllers the two factories make. Hosts call them through their
// virtual tables only, so the order of declarations below is the interface.
#pragma once

#include <cstdint>

#include "refsdig/abi.h"
#include "refsdig/damage_report.h"
#include "refsdig/host_containers.h"
#include "refsdig/item_versions.h"
#include "refsdig/node_receiver.h"
#include "refsdig/progress.h"
#include "refsdig/sector_device.h"

namespace refsdig {

// The host's object that hears, during a Feed, which bytes of the device
// the complete search's result can depend on: every sector where a boot
// sector's length field matched, every 16 KiB where a block header's block
// number and object identifier passed, and at the end of the range the
// tail carried over to the next one. A position none of these covers held bytes the scan refused
// on its first fields, as it refuses zeros: a host that keeps these bytes
// and later feeds the same ranges from a device that reads them back (and
// zeros elsewhere) gets the same result.
class IRecognitionObserver {
 public:
  // `length` bytes from the start of device sector `firstSector`, as the
  // feed read them; the bytes are the library's and valid during the call
  // only. Ranges may overlap and repeat.
  virtual void Recognised(std::uint64_t firstSector, const std::uint8_t* bytes,
                          std::uint64_t length) = 0;

 protected:
  ~IRecognitionObserver() = default;
};

// The host's list of found-partition records.
using PartitionList = HostVector<CSearchedPartitionInfo*>;

class IFileSystemSearchController {
 public:
  virtual void SetNodeReceiver(INodeReceiver* receiver) = 0;
  // Appends to the host's list; never removes anything from it.
  virtual void GetFoundPartitions(PartitionList& list) = 0;
  // Slot 2 destroys the controller; the host's objects are left alone.
#if REFSDIG_DESTRUCTOR_SLOT
  REFSDIG_DESTRUCTOR_SLOT_OF(IFileSystemSearchController)

 protected:
  ~IFileSystemSearchController() = default;
#else
  virtual ~IFileSystemSearchController() = default;
#endif
};

class IQuickFileSystemSearchController : public IFileSystemSearchController {
 public:
  // Both arguments must be given. Returns 0 on success, also after a stop.
  virtual std::uint64_t Search(ISectorDevice* device, IProgress* progress) = 0;
  virtual void SetHostData(void* data) { HostData = data; }
  // Added after the last slot, so hosts that do not know it are unaffected:
  // what the last search refused, owned by the controller.
  virtual IDamageReport* GetDamageReport() { return nullptr; }

  void* HostData = nullptr;  // the host's; the library never reads it
};

class ICompleteFileSystemSearchController : public IFileSystemSearchController {
 public:
  virtual void SetDevice(ISectorDevice* device) = 0;
  virtual void SetSectorsPerFeed(std::int32_t sectors) = 0;
  virtual void Start() = 0;
  virtual std::uint8_t Reserved6() { return 0; }
  virtual void Reserved7() {}
  virtual void Reset() {}
  virtual void SetHostFlag(std::uint8_t flag) { HostFlag = flag; }
  // 1 when the range was accepted and scanned, 0 when refused or failed.
  virtual std::int32_t Feed(std::uint64_t firstSector, std::uint64_t sectorCount) = 0;
  virtual void Reserved11() = 0;
  virtual void AssembleTrees(PartitionList& list) = 0;
  virtual std::int64_t Reserved13() = 0;
  virtual std::int64_t Reserved14() = 0;
  virtual void Reserved15() = 0;
  virtual void Reserved16() = 0;
  virtual std::int32_t GetFileSystemKind() = 0;
  virtual void SetProgress(IProgress*) {}
  virtual std::int64_t Reserved19() = 0;
  virtual void Reserved20() {}
  virtual void Reserved21() {}
  virtual void Reserved22() {}
  // Added after the last slot, so hosts that do not know it are unaffected:
  // what the search refused since Start, owned by the controller.
  virtual IDamageReport* GetDamageReport() { return nullptr; }
  // After that one: every version of every item, not only the committed
  // copy (item_versions.h), owned by the controller.
  virtual IVersionReport* GetVersionReport() { return nullptr; }
  // After that one: the host's observer of what each later Feed recognised
  // (none: nothing is told). The host's; it must outlive the feeds.
  virtual void SetRecognitionObserver(IRecognitionObserver*) {}

  std::uint8_t HostFlag = 0;  // the host's; the library never reads it
};

}  // namespace refsdig
