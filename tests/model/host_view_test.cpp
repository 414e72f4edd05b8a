// Built against the public headers alone, without the library: a host
// that derives its own properties and run lists must find everything it
// needs inline.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "refsdig/data_run_list.h"
#include "refsdig/file_properties.h"

namespace {

using refsdig::DataRun;
using refsdig::IByteStream;

// Keeps what is written in a vector and reads it back from a separate position, so one object can
// be saved to and then loaded from without rewinding.
class HostStream final : public IByteStream {
 public:
  std::int64_t ReadBytes(void* destination, std::uint32_t count) override {
    // A read that asks for more than is left delivers nothing and does not move. The subtraction
    // cannot wrap, because position grows only by counts that passed this test.
    if (count > bytes.size() - position) return 0;
    std::memcpy(destination, bytes.data() + position, count);
    position += count;
    return count;
  }
  std::int64_t WriteBytes(const void* source, std::uint32_t count) override {
    const auto* p = static_cast<const std::uint8_t*>(source);
    bytes.insert(bytes.end(), p, p + count);
    return count;
  }
  std::vector<std::uint8_t> bytes;
  std::size_t position = 0;
};

// Supplies just the kind and the deleting destructor; appending, saving and loading come from the
// interface's own inline code.
class HostRunList final : public refsdig::IDataRunList {
 public:
  std::int32_t GetKind() override { return 99; }
  REFSDIG_DELETING_DESTRUCTOR(HostRunList)
};

int g_destroyed = 0;

class HostProperties final : public refsdig::IFileProperties {
 public:
  std::uint16_t GetNameLength() override { return 0; }
  void SetName(const char*) override {}
  const char* GetName() override { return nullptr; }
  std::uint64_t GetSize() override { return 0; }
  std::uint16_t GetAttributes() override { return 0; }
  REFSDIG_GET_TIME_TEXT(std::string_view())
  std::uint64_t* GetCreationTime(std::uint64_t* out) override { return out; }
  std::uint64_t* GetModificationTime(std::uint64_t* out) override { return out; }
  std::uint64_t* GetAccessTime(std::uint64_t* out) override { return out; }
  std::uint8_t IsDeleted() override { return 0; }
  void SetDeleted(std::uint8_t) override {}
  refsdig::IDataRunList* CreateDataRunList() override { return nullptr; }
  std::uint32_t GetFieldMask() override { return 0; }
  std::uint8_t GetMark() override { return 0; }
  std::uint8_t ExchangeMark(std::uint8_t) override { return 0; }
  std::int32_t Save(IByteStream*) override { return 1; }
  std::int32_t GetFileSystemKind() override { return 99; }
  std::int32_t Load(IByteStream*) override { return 1; }

 private:
  // Private, so outside code cannot delete the object or put it on the stack, and its life ends
  // through the reference count. The counter shows that it ran.
  ~HostProperties() { ++g_destroyed; }
  REFSDIG_DELETING_DESTRUCTOR(HostProperties)
};

TEST(HostView, DerivedPropertiesLiveUntilTheLastRelease) {
  // A new object starts with one reference, which held takes over; the AddRef below therefore
  // gives 2.
  refsdig::PropertiesRef held(new HostProperties);
  EXPECT_EQ(held->AddRef(), 2u);
  EXPECT_EQ(held->Release(), 1u);
  EXPECT_EQ(g_destroyed, 0);
  held.reset();
  EXPECT_EQ(g_destroyed, 1);
}

TEST(HostView, DerivedRunListsSaveAndLoadWithTheDefaults) {
  HostRunList list;
  list.AppendRun({5, 1});
  list.AppendRun({6, 1});
  list.AppendRun({-1, 3});
  HostStream stream;
  list.Save(&stream);
  HostRunList loaded;
  loaded.Load(&stream);
  // Runs (5, 1) and (6, 1) were joined into (5, 2) and the sparse run stayed on its own, so three
  // appends leave two runs.
  ASSERT_EQ(loaded.GetRunCount(), 2u);
  EXPECT_EQ(loaded.RunAt(0)->Length, 2u);
  EXPECT_EQ(loaded.RunAt(1)->Start, refsdig::kSparseStart);
}

}  // namespace
