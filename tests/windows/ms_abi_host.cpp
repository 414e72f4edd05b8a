// A host as Microsoft's compiler builds it: clang for x86_64-pc-windows-msvc,
// freestanding, no C runtime linked, nothing from include/refsdig/. Its
// declarations of the interfaces follow the slot tables the library
// documents, with virtual destructors where the tables have them, so every
// call below lands where such a host's call lands. Its string and list are
// that compiler's release layouts on ucrtbase.dll's heap; its SHA-256 is
// bcrypt.dll's.
//
//   ms_abi_host.exe IMAGE EXPECTATIONS      (beside refsdig.dll)
//
// EXPECTATIONS are the writer's manifest as manifest_expectations.cmake
// writes it. Prints what it checked; exit status 0 when everything held.

using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long long;
using i32 = int;
using i64 = long long;
using usize = unsigned long long;
using uptr = unsigned long long;
// The field offsets and the integer aliases in this host hold for 64-bit Windows, where `long` has
// 4 bytes and `wchar_t` 2. A build for another target stops here instead of calling through tables
// with wrong offsets.
static_assert(sizeof(void*) == 8 && sizeof(long) == 4 && sizeof(wchar_t) == 2);

// No standard header is included, so the macro sits directly on the compiler's builtin. The
// asserts below use it to pin field offsets at compile time.
#define offsetof(type, field) __builtin_offsetof(type, field)

// ---------------------------------------------------------------- system

extern "C" {
// These declarations stand in for windows.h: handles and modules are `void*`, DWORD is `u32`, BOOL
// is `int`. They must match the system's real signatures, since no header checks them.
__declspec(dllimport) void* __stdcall LoadLibraryW(const wchar_t* name);
__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
__declspec(dllimport) int __stdcall FreeLibrary(void* module);
// `noreturn` lets callers treat an allocation failure as the end: after `if (!p) ExitProcess(91);`
// the code may use `p` without another branch.
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(u32 code);
__declspec(dllimport) void* __stdcall GetStdHandle(u32 which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, u32 bytes, u32* written,
                                              void* overlapped);
__declspec(dllimport) int __stdcall ReadFile(void* file, void* data, u32 bytes, u32* read,
                                             void* overlapped);
__declspec(dllimport) void* __stdcall CreateFileW(const wchar_t* name, u32 access, u32 share,
                                                  void* security, u32 disposition, u32 flags,
                                                  void* templateFile);
__declspec(dllimport) int __stdcall SetFilePointerEx(void* file, i64 distance, i64* position,
                                                     u32 method);
__declspec(dllimport) int __stdcall GetFileSizeEx(void* file, i64* size);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) wchar_t* __stdcall GetCommandLineW();
__declspec(dllimport) u32 __stdcall GetLastError();
__declspec(dllimport) int __stdcall HeapWalk(void* heap, void* entry);
__declspec(dllimport) int __stdcall HeapLock(void* heap);
__declspec(dllimport) int __stdcall HeapUnlock(void* heap);
}

constexpr u32 kStdOutput = 0xFFFFFFF5u;  // (DWORD)-11
constexpr u32 kGenericRead = 0x80000000u;
constexpr u32 kShareRead = 1;
constexpr u32 kOpenExisting = 3;
// CreateFileW reports failure with this all-ones value and not with null, so both opens in this
// program compare against it.
void* const kInvalidHandle = reinterpret_cast<void*>(~uptr{0});

// The compiler may call these for copies and clears; no runtime brings them.
extern "C" void* memset(void* to, int value, usize n) {
  // The volatile stores keep the compiler from recognising the loop as a memset and replacing it
  // with a call to this same function, which would recurse without end.
  auto* p = static_cast<volatile u8*>(to);
  for (usize i = 0; i < n; ++i) p[i] = static_cast<u8>(value);
  return to;
}
extern "C" void* memcpy(void* to, const void* from, usize n) {
  // Volatile for the same reason as in memset. The copy runs forwards and makes no allowance for
  // overlap. With `n` 0 neither pointer is touched, which MemoryStream relies on when it first
  // grows from a null buffer.
  auto* d = static_cast<volatile u8*>(to);
  const auto* s = static_cast<const u8*>(from);
  for (usize i = 0; i < n; ++i) d[i] = s[i];
  return to;
}
extern "C" int memcmp(const void* a, const void* b, usize n) {
  const auto* x = static_cast<const u8*>(a);
  const auto* y = static_cast<const u8*>(b);
  for (usize i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}
// The Microsoft ABI puts this function in the table slots of pure virtual functions, so a call
// that lands in one ends the process with 90. The codes 91 to 95 further down mark the other fatal
// ends, one place each.
extern "C" int _purecall() { ExitProcess(90); }
// Objects built for this target may refer to this symbol when they use floating point. The C
// runtime normally supplies it, and none is linked here.
extern "C" int _fltused = 0;

usize Length(const char* text) {
  usize n = 0;
  while (text[n]) ++n;
  return n;
}
bool Same(const char* a, usize aLength, const char* b, usize bLength) {
  // The lengths are compared first, so memcmp does not read past the shorter text. Neither text
  // needs a NUL, which matters for fields that point into the expectations buffer.
  return aLength == bLength && memcmp(a, b, aLength) == 0;
}

// ---------------------------------------------------------------- output

void Write(const char* text, usize n) {
  u32 written = 0;
  WriteFile(GetStdHandle(kStdOutput), text, static_cast<u32>(n), &written, nullptr);
}
void Write(const char* text) { Write(text, Length(text)); }
void WriteNumber(u64 value) {
  // Digits are filled in from the end of the buffer: 307 puts 7 at index 23, 0 at 22 and 3 at 21,
  // and the write starts at 24 - 3 = 21. The do-while makes 0 print as one digit, and the largest
  // u64 needs 20 places.
  char digits[24];
  usize n = 0;
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  Write(digits + sizeof digits - n, n);
}
void WriteSigned(i64 value) {
  if (value < 0) {
    Write("-");
    // Negating the most negative i64 directly would overflow, so one is added before the negation
    // and again after it, as unsigned. For -5: -4, then 4, then 5.
    WriteNumber(static_cast<u64>(-(value + 1)) + 1);
  } else {
    WriteNumber(static_cast<u64>(value));
  }
}

u32 g_checks = 0;
u32 g_failures = 0;

// One check; failures say what and where.
bool Check(bool holds, const char* what, i64 value = 0, i64 wanted = 0) {
  ++g_checks;
  if (holds) return true;
  ++g_failures;
  Write("FAILED: ");
  Write(what);
  // Checks that pass no numbers leave both at 0 and print only their text. The result goes back to
  // the caller, which uses it to skip steps that would need what just failed.
  if (value != wanted) {
    Write(" (");
    WriteSigned(value);
    Write(", wanted ");
    WriteSigned(wanted);
    Write(")");
  }
  Write("\n");
  return false;
}
// Sizes and sector numbers arrive cast from u64. Equality still covers all 64 bits, though a value
// of 2^63 or more would print as negative.
bool CheckEqual(i64 value, i64 wanted, const char* what) {
  return Check(value == wanted, what, value, wanted);
}

// ---------------------------------------------------------------- heap

// ucrtbase.dll's malloc and free: the runtime of the hosts the DLL serves.
using MallocFunction = void* (*)(usize);
using FreeFunction = void (*)(void*);
using HeapHandleFunction = uptr (*)();
// Run fills both pointers before anything allocates and gives up when either is missing, so
// Allocate and Deallocate call them without a test.
MallocFunction g_malloc = nullptr;
FreeFunction g_free = nullptr;
// Stays null when the runtime does not export `_get_heap_handle`. BusyBlocks then answers -1, and
// Run leaves out the comparison of heap counts.
void* g_crtHeap = nullptr;

// Every block this host holds: those it allocated and those the library
// allocated for it and handed over in a string or list. A free of a block
// not in here is a double free (or a block of unknown origin).
struct LiveBlock {
  // The address the container sees, which for a big block is the aligned one and not what malloc
  // returned.
  void* user;
  bool fromLibrary;
};
// The table has a fixed size, so tracking allocates nothing itself and cannot disturb the heap
// counts. When it is full the check fails and the block goes untracked, so its later free is
// reported too.
constexpr u32 kMostLiveBlocks = 4096;
LiveBlock g_live[kMostLiveBlocks];
u32 g_liveCount = 0;
u32 g_hostAllocations = 0;
u32 g_libraryBlocks = 0;
u32 g_libraryFreedForHost = 0;  // host blocks the library replaced and freed
u32 g_hostFrees = 0;

i64 FindLive(void* user) {
  for (u32 i = 0; i < g_liveCount; ++i)
    if (g_live[i].user == user) return i;
  return -1;
}
void AddLive(void* user, bool fromLibrary) {
  if (!Check(g_liveCount < kMostLiveBlocks, "room to track blocks")) return;
  g_live[g_liveCount++] = {user, fromLibrary};
}
bool RemoveLive(void* user) {
  const i64 at = FindLive(user);
  if (at < 0) return false;
  // The last entry moves into the gap, so the order of the table means nothing and an index from
  // FindLive is stale after a removal.
  g_live[at] = g_live[--g_liveCount];
  return true;
}

constexpr usize kBigBlock = 4096;
constexpr usize kBigAlignment = 32;
// 8 + 32 - 1 = 39 bytes: room for the raw pointer plus the most that rounding down to a multiple
// of 32 can take away.
constexpr usize kBigExtra = sizeof(void*) + kBigAlignment - 1;

// The allocation rule of that compiler's standard allocator.
void* Allocate(usize bytes) {
  void* user = nullptr;
  if (bytes >= kBigBlock) {
    void* raw = g_malloc(bytes + kBigExtra);
    if (!raw) return nullptr;
    // Adding 39 and rounding down leaves at least 8 bytes in front. A raw address of 0x1010 gives
    // 0x1037 and then 0x1020, a gap of 16; 0x1000 gives 0x1027 and then 0x1020, a gap of 32.
    user =
        reinterpret_cast<void*>((reinterpret_cast<uptr>(raw) + kBigExtra) & ~(kBigAlignment - 1));
    // The raw address goes into the 8 bytes just before the user's block. Whoever frees the block,
    // host or library, finds it there, so both sides must keep to this place.
    static_cast<void**>(user)[-1] = raw;
  } else {
    user = g_malloc(bytes);
    if (!user) return nullptr;
  }
  ++g_hostAllocations;
  AddLive(user, false);
  return user;
}

// `bytes` must be the size the block was allocated with, because it alone decides how the block is
// freed: 4095 goes straight to free, 4096 goes through the stored raw pointer. Null is ignored.
void Deallocate(void* user, usize bytes) {
  if (!user) return;
  // After a failed check the block is left alone, so a double free becomes a counted failure and
  // does not damage the heap that the later checks depend on.
  if (!Check(RemoveLive(user), "a block is freed once, and only a known one")) return;
  ++g_hostFrees;
  if (bytes >= kBigBlock) {
    void* raw = static_cast<void**>(user)[-1];
    const uptr gap = reinterpret_cast<uptr>(user) - reinterpret_cast<uptr>(raw);
    // What the runtime's own free would verify before it frees.
    if (!Check(gap >= sizeof(void*) && gap <= kBigExtra, "a big block keeps its raw pointer"))
      return;
    user = raw;
  }
  g_free(user);
}

// A block the library allocated and the host now holds.
void AdoptFromLibrary(void* user) {
  if (!user) return;
  // A second entry for one address would outlive its free and spoil the final count of live
  // blocks, so a duplicate is reported and not added.
  if (FindLive(user) >= 0) {
    Check(false, "the library handed over a block the host already holds");
    return;
  }
  ++g_libraryBlocks;
  AddLive(user, true);
}
// A host block the library replaced: it must have been the host's.
void ReleasedByLibrary(void* user) {
  if (!user) return;
  // Pure bookkeeping: the library has already freed the memory, so the block is neither read nor
  // freed here. Without this the host's entry would stay in the table to the end.
  Check(RemoveLive(user), "the library freed only a block the host held");
  ++g_libraryFreedForHost;
}

// Busy blocks on the runtime's heap: what must be back where it started
// once everything is freed.
struct HeapEntry {
  // The layout mirrors the system's PROCESS_HEAP_ENTRY: 8 + 4 + 1 + 1 + 2 bytes, then a 24-byte
  // union that is not used here, 40 in all. HeapWalk writes the whole of it, so the size has to
  // match.
  void* data;
  u32 size;
  u8 overhead;
  u8 region;
  u16 flags;
  u8 rest[24];
};
static_assert(sizeof(HeapEntry) == 40);
constexpr u16 kHeapEntryBusy = 0x0004;
i64 BusyBlocks() {
  if (!g_crtHeap) return -1;
  HeapEntry entry;
  // A null `data` tells HeapWalk to start at the beginning. From then on the entry carries the
  // position of the walk and must not be changed between calls.
  memset(&entry, 0, sizeof entry);
  i64 busy = 0;
  // The lock keeps other threads from changing the heap while it is walked. Nothing inside the
  // loop allocates.
  HeapLock(g_crtHeap);
  while (HeapWalk(g_crtHeap, &entry))
    if (entry.flags & kHeapEntryBusy) ++busy;
  HeapUnlock(g_crtHeap);
  return busy;
}

void* operator new(usize bytes) {
  // A request for 0 bytes becomes 1, and the sized delete below maps 0 the same way, so both sides
  // agree on the block's size.
  void* p = Allocate(bytes ? bytes : 1);
  if (!p) ExitProcess(91);
  return p;
}
void operator delete(void* p, usize bytes) noexcept { Deallocate(p, bytes ? bytes : 1); }
// Only a deleting destructor of a host object refers to it; the host never
// deletes one of its own objects through a base without knowing its size.
void operator delete(void*) noexcept { ExitProcess(95); }
void* operator new(usize, void* at) noexcept { return at; }

// ---------------------------------------------------------------- containers

// That compiler's release std::string: a 16-byte buffer or pointer, size,
// capacity (without the NUL); inline while the capacity is below 16.
class MsString {
 public:
  MsString() { buffer_.inline_[0] = 0; }
  // A copy would make two strings own one heap block. Functions can still return an MsString by
  // value, because the result is built directly in the caller's storage.
  MsString(const MsString&) = delete;
  ~MsString() {
    if (capacity_ > 15) Deallocate(buffer_.heap_, capacity_ + 1);
  }
  // The capacity decides which member of the union is valid. Up to 15 characters and their NUL fit
  // the 16 inline bytes; the library applies the same test to the same fields.
  const char* data() const { return capacity_ > 15 ? buffer_.heap_ : buffer_.inline_; }
  usize size() const { return size_; }
  usize capacity() const { return capacity_; }
  bool OnHeap() const { return capacity_ > 15; }
  void Assign(const char* text, usize n) {
    if (n > capacity_) {
      // The capacity is rounded up to 15 more than a multiple of 16, or to half as much again when
      // that is larger. 38 characters give 47 and a block of 48 bytes; going from 47 to 48
      // characters gives max(63, 47 + 23) = 70.
      usize capacity = n | 15;
      if (capacity < capacity_ + capacity_ / 2) capacity = capacity_ + capacity_ / 2;
      char* heap = static_cast<char*>(Allocate(capacity + 1));
      if (!heap) ExitProcess(92);
      // The old buffer goes before the text is copied, so `text` must not point into this string's
      // own heap buffer.
      if (capacity_ > 15) Deallocate(buffer_.heap_, capacity_ + 1);
      buffer_.heap_ = heap;
      capacity_ = capacity;
    }
    char* at = capacity_ > 15 ? buffer_.heap_ : buffer_.inline_;
    memcpy(at, text, n);
    at[n] = 0;
    size_ = n;
  }

  // Public because CheckStrings needs the raw heap pointer, to record which blocks changed hands.
  union {
    char inline_[16];
    char* heap_;
  } buffer_;
  usize size_ = 0;
  usize capacity_ = 15;
};
static_assert(sizeof(MsString) == 32);

// That compiler's release std::vector of pointers: first, last, end.
template <class T>
class MsVector {
 public:
  MsVector() = default;
  MsVector(const MsVector&) = delete;
  // Frees the storage and not the objects the pointers lead to; those have owners of their own. An
  // empty list has a null `first_`, which Deallocate ignores.
  ~MsVector() { Deallocate(first_, Capacity() * sizeof(T)); }
  usize size() const { return static_cast<usize>(last_ - first_); }
  usize Capacity() const { return static_cast<usize>(end_ - first_); }
  T& operator[](usize i) { return first_[i]; }
  const T& operator[](usize i) const { return first_[i]; }
  void Reserve(usize wanted) {
    if (wanted > Capacity()) Reallocate(wanted);
  }
  // Taking the value by copy lets a caller push an element of this same list: the copy survives
  // the move to new storage.
  void PushBack(T value) {
    if (last_ == end_) {
      // Half as much again, but at least one more than now, since a half of 0 or 1 adds nothing.
      // The capacities run 0, 1, 2, 3, 4, 6, 9.
      usize grown = Capacity() + Capacity() / 2;
      Reallocate(grown < size() + 1 ? size() + 1 : grown);
    }
    *last_++ = value;
  }
  void Reallocate(usize capacity) {
    T* storage = static_cast<T*>(Allocate(capacity * sizeof(T)));
    if (!storage) ExitProcess(93);
    // The count is taken before the pointers change, because size() is computed from them.
    // `capacity` must not be below it, or the copy would run past the new storage.
    const usize count = size();
    for (usize i = 0; i < count; ++i) storage[i] = first_[i];
    Deallocate(first_, Capacity() * sizeof(T));
    first_ = storage;
    last_ = storage + count;
    end_ = storage + capacity;
  }
  // After a call that may have grown the list: the old storage is gone
  // (the library freed it) and the new one is the host's now.
  void TakeOverGrowth(T* before) {
    // An unchanged pointer means the call appended in place and no block changed hands. Call this
    // straight after the library had the list, with the pointer from before the call; otherwise
    // the host's next free meets a block it does not know. Null stands for a list that was empty.
    if (first_ == before) return;
    ReleasedByLibrary(before);
    AdoptFromLibrary(first_);
  }

  T* first_ = nullptr;
  T* last_ = nullptr;
  T* end_ = nullptr;
};
static_assert(sizeof(MsVector<void*>) == 24);

// ---------------------------------------------------------------- the interface, from its tables

class IByteStream {
 public:
  // The numbered functions hold slots 0 to 12, so that ReadBytes lands in slot 13 and WriteBytes
  // in 14. Adding, removing or moving one shifts every call after it.
  virtual void S0() {}
  virtual void S1() {}
  virtual void S2() {}
  virtual void S3() {}
  virtual void S4() {}
  virtual void S5() {}
  virtual void S6() {}
  virtual void S7() {}
  virtual void S8() {}
  virtual void S9() {}
  virtual void S10() {}
  virtual void S11() {}
  virtual void S12() {}
  virtual i64 ReadBytes(void* to, u32 count) = 0;
  virtual i64 WriteBytes(const void* from, u32 count) = 0;
};

// The table pointer takes offset 0, HostValue 8 and FileSystemType 16. The fields belong to the
// interface as much as the slots do, so a device must keep both.
class ISectorDevice {
 public:
  virtual void S0() {}
  virtual i32 ReadSectors(void* to, u64 first, u64 count) = 0;
  virtual i64 GetSectorCount() = 0;
  virtual u32 GetSectorSize() = 0;
  u64 HostValue = 0;
  u32 FileSystemType = 0;
};
static_assert(offsetof(ISectorDevice, FileSystemType) == 16);

// The explicit Padding spells out the gap before the first 64-bit field: 4 + 4 + 3 * 8 = 32 bytes,
// then 2048 of text, 2080 in all.
struct ProgressReport {
  i32 Kind;
  u32 Padding;
  u64 Total;
  u64 Done;
  u64 Zero;
  u8 Text[2048];
};
static_assert(sizeof(ProgressReport) == 2080);

class IProgress {
 public:
  // The Microsoft ABI gives a virtual destructor a single slot, here slot 0, so ReportProgress is
  // slot 1. An ABI with two destructor entries would move everything after it.
  virtual ~IProgress() {}
  virtual i32 ReportProgress(ProgressReport* report) = 0;
  virtual i32 IsActive() = 0;
  virtual i32 GetRunState() = 0;
  virtual void S4() = 0;
  virtual void S5() {}
  virtual u8 S6() { return 0; }
  virtual void S7() {}
  virtual void S8() {}
  virtual void S9() {}
};

class IAttachedObject;

class CSearchedPartitionInfo {
 public:
  // Declared without a body, as are the destructors of the other classes whose objects the library
  // makes. The host creates none of them and reaches the destructor through the table.
  virtual ~CSearchedPartitionInfo();
  virtual i32 GetFileSystemKind() = 0;
  virtual i64 ForwardA(i64, i64, i64) = 0;
  virtual i64 ForwardB(i64, i64, i64) = 0;
  virtual i64 Save(IByteStream* stream) = 0;
  virtual i64 Load(IByteStream* stream) = 0;
  u32 FileSystemType;
  u32 SectorsPerCluster;
  u64 FirstSector;
  u64 StartSector;
  i64 FoundFiles;
  i64 FoundDirectories;
  u32 BytesPerSector;
  u32 HostValue1;
  u64 SizeInSectors;
  u64 Score;
  u64 HostValue2;
  u32 HostValue3;
  u8 Adopted;
  u32 HostValue4;
  IAttachedObject* AttachedObject;
};
class CReFSSearchedPartitionInfo : public CSearchedPartitionInfo {
 public:
  // The base ends at 104, where this field sits. BlockCount needs 8-byte alignment and so starts
  // at 112, SearchOrigin follows at 120, and padding at the end brings the record to 128.
  u32 SourceFlags;
  u64 BlockCount;
  u32 SearchOrigin;
};
static_assert(sizeof(CReFSSearchedPartitionInfo) == 128);

class IDataRunList {
 public:
  virtual ~IDataRunList();
  virtual i32 IsResident() = 0;
  virtual u32 GetResidentValue() = 0;
  virtual void Save(IByteStream* stream) = 0;
  virtual void Load(IByteStream* stream) = 0;
  virtual i32 GetKind() = 0;
};

class IFileProperties {
 public:
  virtual u16 GetNameLength() = 0;
  virtual void SetName(const char* name) = 0;
  virtual const char* GetName() = 0;
  virtual u64 GetSize() = 0;
  virtual u16 GetAttributes() = 0;
  virtual MsString GetTimeText() = 0;
  virtual u64* GetCreationTime(u64* out) = 0;
  virtual u64* GetModificationTime(u64* out) = 0;
  virtual u64* GetAccessTime(u64* out) = 0;
  virtual u8 IsDeleted() = 0;
  virtual void SetDeleted(u8 deleted) = 0;
  // The caller owns the result and deletes it. CheckNode expects null for a directory and a list
  // of kind 2 for a file.
  virtual IDataRunList* CreateDataRunList() = 0;
  virtual u32 GetFieldMask() = 0;
  virtual u8 GetMark() = 0;
  virtual u8 ExchangeMark(u8 mark) = 0;
  virtual i32 Save(IByteStream* stream) = 0;
  virtual i32 GetFileSystemKind() = 0;
  virtual i32 Load(IByteStream* stream) = 0;
  virtual void GetFileType(i32* code, MsString* text) = 0;
  virtual void GetRawValues(u64* first, u64* second) = 0;
  virtual u8 GetExtraFlag() = 0;
  virtual void ReplaceDataRuns(IDataRunList* list, u64 size) = 0;
  // The destructor comes last, in slot 22, and not first as in the other tables. `delete` on
  // properties therefore calls through slot 22.
  virtual ~IFileProperties();
  u32 ReferenceCount;
};
static_assert(offsetof(IFileProperties, ReferenceCount) == 8);

#pragma pack(push, 1)
// Packed to single bytes, so the fields follow each other without gaps: HostByte is at 96 and the
// 64-bit HostWord4 at 97, unaligned. The 114 bytes matter because the derived class starts right
// behind them.
class CFileNode {
 public:
  virtual CFileNode* Clone() = 0;
  virtual i32 IsFileSystemNode() = 0;
  virtual i32 GetPartitionGeometry(u64* firstSector, u32* sectorsPerCluster) = 0;
  virtual i32 GetFileSystemType() = 0;
  virtual i32 Save(IByteStream* stream) = 0;
  virtual i32 Load(IByteStream* stream) = 0;
  virtual ~CFileNode();
  CFileNode* Parent;
  CFileNode* FirstChild;
  CFileNode* NextSibling;
  IFileProperties* Properties;
  u64 HostWord1;
  char* HostBuffer;
  i64 ParentId;
  i64 Id;
  u64 HostWord2;
  u64 HostWord3;
  u32 HostValue;
  short HostShort;
  u8 StateByte;
  u8 FlagByte;
  u8 HostByte;
  u64 HostWord4;
  u32 HostValue2;
  u32 HostValue3;
  u8 FlagByte2;
};
class CFileSystemNode : public CFileNode {
 public:
  virtual void SetPartitionGeometry(u64 firstSector, u32 sectorsPerCluster) = 0;
  virtual u32 SetFileSystemType(u32 type) = 0;
  virtual i32 GetHostBlock(void* to) = 0;
  virtual i32 SetHostBlock(const void* from) = 0;
  virtual i32 ToggleCheck(CFileNode* node, i32 nodeAlone) = 0;
  virtual u8 ExchangeFileMark(CFileNode* node, u8 value) = 0;
  virtual i32 GetStatistics(void* to) = 0;
  virtual i32 RecountStatistics() = 0;
  // Starts at 114, where CFileNode ends. 114 + 40 + 264 = 418 is the first sector, then come two
  // 32-bit fields, and the label pointer is at 434.
  u8 Statistics[40];
  u8 HostBlock[264];
  u64 PartitionFirstSector;
  u32 SectorsPerCluster;
  u32 FileSystemType;
  char* VolumeLabel;
  u32 VolumeLabelLength;
  u32 HostValueA;
  u32 SearchOrigin;
  u32 AdoptedMark;
  u32 FormatValue;
  u32 HostValueB;
};
#pragma pack(pop)
static_assert(offsetof(CFileNode, Id) == 64 && sizeof(CFileNode) == 114);
static_assert(offsetof(CFileSystemNode, VolumeLabel) == 434 && sizeof(CFileSystemNode) == 466);

class INodeReceiver {
 public:
  virtual void S0() {}
  virtual void S1() {}
  virtual void S2() {}
  virtual i32 AddRootNode(CFileSystemNode* root, i64, i64) = 0;
  virtual i64 CommitNode(CFileNode* node, CSearchedPartitionInfo* partition) = 0;
  virtual i32 AddNode(CFileNode* node, i32 kind, u64* out) = 0;
};

using PartitionList = MsVector<CSearchedPartitionInfo*>;

class IFileSystemSearchController {
 public:
  virtual void SetNodeReceiver(INodeReceiver* receiver) = 0;
  // The library appends to the list it is given and does not clear it. It works on the host's own
  // three pointers and may replace the storage, which is why callers follow up with
  // TakeOverGrowth.
  virtual void GetFoundPartitions(PartitionList& list) = 0;
  virtual ~IFileSystemSearchController();
};
class IQuickFileSystemSearchController : public IFileSystemSearchController {
 public:
  virtual u64 Search(ISectorDevice* device, IProgress* progress) = 0;
  virtual void SetHostData(void* data) = 0;
  void* HostData;
};
// Every version of every item: plain data and two tables without
// destructors.
struct VersionRun {
  i64 Start;
  u64 Length;
};
struct VersionPlace {
  u64 DeviceSector, BlockNumber, Sequence;
  u32 InFreeSpace, Reserved;
};
// Eight 64-bit fields fill the first 64 bytes and six 32-bit ones the next 24, so Runs lands at 88
// without padding. The asserts hold the size at 120.
struct ItemVersion {
  i64 Id, ParentId;
  const char* Name;
  u64 Size, CreationTime, ModificationTime, ChangeTime, AccessTime;
  u32 Attributes, Deleted, Number, VersionCount, Chosen, RunCount;
  const VersionRun* Runs;
  const VersionPlace* Places;
  u32 PlaceCount, PlacesNotKept;
  u64 SightingsNotKept;
};
static_assert(sizeof(VersionPlace) == 32 && sizeof(ItemVersion) == 120);
static_assert(offsetof(ItemVersion, Runs) == 88 && offsetof(ItemVersion, SightingsNotKept) == 112);
class IVersionReceiver {
 public:
  virtual i32 AddVersion(CSearchedPartitionInfo* partition, const ItemVersion* version) = 0;
};
class IVersionReport {
 public:
  virtual void SetKeepVersions(i32 keep) = 0;
  virtual u64 ListVersions(CSearchedPartitionInfo* partition, IVersionReceiver* receiver) = 0;
  virtual u64 ListItemVersions(CSearchedPartitionInfo* partition, i64 id,
                               IVersionReceiver* receiver) = 0;
};

class IRecognitionObserver {
 public:
  virtual void Recognised(u64 firstSector, const u8* bytes, u64 length) = 0;
};

class ICompleteFileSystemSearchController : public IFileSystemSearchController {
 public:
  // The destructor inherited from the base has slot 2, so this is slot 3. The functions named S
  // and a number sit in the slot of that number and keep the later ones in place.
  virtual void SetDevice(ISectorDevice* device) = 0;
  virtual void SetSectorsPerFeed(i32 sectors) = 0;
  virtual void Start() = 0;
  virtual u8 S6() = 0;
  virtual void S7() = 0;
  virtual void Reset() = 0;
  virtual void SetHostFlag(u8 flag) = 0;
  virtual i32 Feed(u64 firstSector, u64 sectorCount) = 0;
  virtual void S11() = 0;
  virtual void AssembleTrees(PartitionList& list) = 0;
  virtual i64 S13() = 0;
  virtual i64 S14() = 0;
  virtual void S15() = 0;
  virtual void S16() = 0;
  virtual i32 GetFileSystemKind() = 0;
  virtual void SetProgress(IProgress* progress) = 0;
  virtual i64 S19() = 0;
  virtual void S20() = 0;
  virtual void S21() = 0;
  virtual void S22() = 0;
  virtual void* GetDamageReport() = 0;
  virtual IVersionReport* GetVersionReport() = 0;                           // slot 24
  virtual void SetRecognitionObserver(IRecognitionObserver* observer) = 0;  // slot 25
  u8 HostFlag;
};

using QuickFactory = IQuickFileSystemSearchController* (*)(IQuickFileSystemSearchController**);
using CompleteFactory =
    ICompleteFileSystemSearchController* (*)(ICompleteFileSystemSearchController**);

// ---------------------------------------------------------------- SHA-256

// The system's, from bcrypt.dll, found as the library's factories are.
using NtStatus = i32;
using OpenAlgorithmFunction = NtStatus (*)(void** algorithm, const wchar_t* id,
                                           const wchar_t* implementation, u32 flags);
using CreateHashFunction = NtStatus (*)(void* algorithm, void** hash, u8* object, u32 objectBytes,
                                        u8* secret, u32 secretBytes, u32 flags);
using HashDataFunction = NtStatus (*)(void* hash, const u8* input, u32 bytes, u32 flags);
using FinishHashFunction = NtStatus (*)(void* hash, u8* digest, u32 bytes, u32 flags);
using DestroyHashFunction = NtStatus (*)(void* hash);

struct SystemSha256 {
  void* algorithm = nullptr;
  CreateHashFunction create = nullptr;
  HashDataFunction data = nullptr;
  FinishHashFunction finish = nullptr;
  DestroyHashFunction destroy = nullptr;
};
SystemSha256 g_sha256;

// Once, before the heap is first counted: the provider stays open.
bool OpenSha256() {
  void* bcrypt = LoadLibraryW(L"bcrypt.dll");
  if (!bcrypt) return false;
  auto open = reinterpret_cast<OpenAlgorithmFunction>(
      GetProcAddress(bcrypt, "BCryptOpenAlgorithmProvider"));
  g_sha256.create =
      reinterpret_cast<CreateHashFunction>(GetProcAddress(bcrypt, "BCryptCreateHash"));
  g_sha256.data = reinterpret_cast<HashDataFunction>(GetProcAddress(bcrypt, "BCryptHashData"));
  g_sha256.finish =
      reinterpret_cast<FinishHashFunction>(GetProcAddress(bcrypt, "BCryptFinishHash"));
  g_sha256.destroy =
      reinterpret_cast<DestroyHashFunction>(GetProcAddress(bcrypt, "BCryptDestroyHash"));
  // The four stored pointers and `open` are tested before `open` is called. A status of 0 or more
  // is success, as for NTSTATUS in general.
  return open && g_sha256.create && g_sha256.data && g_sha256.finish && g_sha256.destroy &&
         open(&g_sha256.algorithm, L"SHA256", nullptr, 0) >= 0;
}

class Sha256 {
 public:
  // A null object buffer with size 0 makes bcrypt allocate the hash object itself, and a null
  // secret asks for a plain hash. A failure is remembered in `ok_` and shows when Finish returns
  // false.
  Sha256() { ok_ = g_sha256.create(g_sha256.algorithm, &hash_, nullptr, 0, nullptr, 0, 0) >= 0; }
  ~Sha256() {
    if (hash_) g_sha256.destroy(hash_);
  }
  // At most a cluster at a time.
  void Add(const u8* data, u32 n) {
    // Once a step has failed the later ones are skipped, so callers may add data without testing
    // and look at the result of Finish alone.
    if (ok_) ok_ = g_sha256.data(hash_, data, n, 0) >= 0;
  }
  // The digest in lower-case hex, 64 characters; false when the system
  // failed to make it.
  bool Finish(char* hex) {
    u8 digest[32] = {};
    if (ok_) ok_ = g_sha256.finish(hash_, digest, 32, 0) >= 0;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
      // High half first: the byte 0xBA becomes 'b' and then 'a'. Exactly 64 characters are written
      // and no NUL, so the buffer needs 64 places and must be compared by length.
      hex[2 * i] = digits[digest[i] >> 4];
      hex[2 * i + 1] = digits[digest[i] & 15];
    }
    return ok_;
  }

 private:
  void* hash_ = nullptr;
  bool ok_ = false;
};

// ---------------------------------------------------------------- host objects

// The image, or a window of it, read by whole sectors.
class FileDevice final : public ISectorDevice {
 public:
  FileDevice(void* file, u64 firstSector, u64 sectors, u32 type)
      : file_(file), first_(firstSector), sectors_(sectors) {
    FileSystemType = type;
  }
  i32 ReadSectors(void* to, u64 first, u64 count) override {
    if (count == 0) return 1;
    // Subtracting avoids the overflow that `first + count` could have. With 100 sectors, 10 from
    // sector 90 pass (10 > 10 is false) and 20 from there are refused. A range is read whole or
    // refused, not shortened.
    if (first >= sectors_ || count > sectors_ - first) return 0;
    i64 at = 0;
    // `first_` turns a sector of the window into one of the image, so the searches see the volume
    // as if it began at sector 0.
    if (!SetFilePointerEx(file_, static_cast<i64>((first_ + first) * kSectorSize), &at, 0))
      return 0;
    u64 left = count * kSectorSize;
    auto* p = static_cast<u8*>(to);
    while (left) {
      // ReadFile counts bytes in 32 bits, so longer reads go in pieces of at most 1 GiB: 3 GiB
      // take three. A piece that comes back short fails the whole call.
      const u32 chunk = left > (1u << 30) ? (1u << 30) : static_cast<u32>(left);
      u32 got = 0;
      if (!ReadFile(file_, p, chunk, &got, nullptr) || got != chunk) return 0;
      p += chunk;
      left -= chunk;
    }
    return 1;
  }
  i64 GetSectorCount() override { return static_cast<i64>(sectors_); }
  u32 GetSectorSize() override { return kSectorSize; }

  static constexpr u32 kSectorSize = 512;

 private:
  void* file_;
  u64 first_;
  u64 sectors_;
};

class RunningProgress final : public IProgress {
 public:
  ~RunningProgress() override {}
  i32 ReportProgress(ProgressReport* report) override {
    ++reports;
    // A report is valid with Kind 0, 2 or 4. A null report is counted but not judged.
    if (report && report->Kind != 0 && report->Kind != 2 && report->Kind != 4) ++badKinds;
    return 0;
  }
  i32 IsActive() override { return 1; }
  i32 GetRunState() override { return 1; }
  void S4() override {}
  u32 reports = 0;
  u32 badKinds = 0;
};

// Takes every node; the host owns them from then on.
class Receiver final : public INodeReceiver {
 public:
  i32 AddRootNode(CFileSystemNode* root, i64, i64) override {
    roots.PushBack(root);
    return 1;
  }
  i64 CommitNode(CFileNode* node, CSearchedPartitionInfo* partition) override {
    committed.PushBack(node);
    lastPartition = partition;
    return 1;
  }
  i32 AddNode(CFileNode* node, i32 kind, u64* out) override {
    // The interface promises kind 6 and an out value that is present and still 0. A break of that
    // is counted, and the node is taken all the same so that it gets destroyed later.
    if (kind != 6 || !out || *out != 0) ++badCalls;
    added.PushBack(node);
    return 1;
  }
  // Every node once, through its destructor slot.
  void DestroyAll() {
    // One node may have come through more than one call. `take` keeps its first appearance only,
    // so no node is deleted twice. The three lists still hold the old pointers afterwards and must
    // not be read through any more.
    MsVector<CFileNode*> all;
    auto take = [&all](CFileNode* n) {
      for (usize i = 0; i < all.size(); ++i)
        if (all[i] == n) return;
      all.PushBack(n);
    };
    for (usize i = 0; i < roots.size(); ++i) take(roots[i]);
    for (usize i = 0; i < added.size(); ++i) take(added[i]);
    for (usize i = 0; i < committed.size(); ++i) take(committed[i]);
    for (usize i = 0; i < all.size(); ++i) delete all[i];
    destroyed = static_cast<u32>(all.size());
  }

  MsVector<CFileSystemNode*> roots;
  MsVector<CFileNode*> added;
  MsVector<CFileNode*> committed;
  CSearchedPartitionInfo* lastPartition = nullptr;
  u32 badCalls = 0;
  u32 destroyed = 0;
};

// Checks each version against the node the search committed for its item:
// one chosen version per item, named and sized as that node, numbered in
// order.
class VersionChecker final : public IVersionReceiver {
 public:
  explicit VersionChecker(const Receiver& receiver) : receiver_(receiver) {}
  i32 AddVersion(CSearchedPartitionInfo* partition, const ItemVersion* v) override {
    ++versions;
    // The versions of one item must come in a row, numbered from 1. Ids 5, 5, 7 with numbers 1, 2,
    // 1 pass; 5, 7, 5 with 1, 1, 2 fails at the last, where 1 is wanted again. The null test of
    // `v` stands before its first use.
    if (partition != expectedPartition || !v || !v->Name || v->PlaceCount == 0 || !v->Places ||
        (v->RunCount != 0 && !v->Runs) || v->Number == 0 || v->Number > v->VersionCount ||
        v->Number != (v->Id == lastId_ ? lastNumber_ + 1 : 1)) {
      ++bad;
      return 1;
    }
    lastId_ = v->Id;
    lastNumber_ = v->Number;
    if (!v->Chosen) return 1;
    ++chosen;
    // Every committed node with the version's id is looked at, and each that agrees in name and
    // size counts. CompleteSearch wants `matching` equal to `chosen`, so a missing partner shows
    // up as a difference.
    for (usize i = 0; i < receiver_.committed.size(); ++i) {
      CFileNode* node = receiver_.committed[i];
      if (node->Id != v->Id) continue;
      const char* name = node->Properties->GetName();
      bool same = name != nullptr && node->Properties->GetSize() == v->Size;
      // The NUL is compared too before the loop ends, so "ab" and "abc" differ at index 2 and
      // neither name is read past its end.
      for (usize c = 0; same; ++c) {
        if (name[c] != v->Name[c]) same = false;
        if (!name[c]) break;
      }
      if (same) ++matching;
    }
    return 1;
  }
  CSearchedPartitionInfo* expectedPartition = nullptr;
  u32 versions = 0, chosen = 0, matching = 0, bad = 0;

 private:
  // Held by reference: the receiver must outlive the checker, and its nodes must still exist while
  // versions are listed. CompleteSearch calls DestroyAll afterwards for that reason.
  const Receiver& receiver_;
  i64 lastId_ = -1;
  u32 lastNumber_ = 0;
};

// A stream in memory, for the saved forms.
class MemoryStream final : public IByteStream {
 public:
  ~MemoryStream() { Deallocate(bytes_, capacity_); }
  i64 ReadBytes(void* to, u32 count) override {
    // A read past the end is shortened, and the return value says how much came, 0 at the end.
    // Reading has a position of its own, so a stream just written can be read from its start.
    if (count > size_ - read_) count = static_cast<u32>(size_ - read_);
    memcpy(to, bytes_ + read_, count);
    read_ += count;
    return count;
  }
  i64 WriteBytes(const void* from, u32 count) override {
    if (size_ + count > capacity_) {
      // Doubling plus `count` leaves room for the new bytes in one step, also from nothing: a
      // first write of 4 bytes makes a buffer of 68. The buffer comes from the tracked heap and
      // takes part in the final count.
      usize capacity = capacity_ * 2 + count + 64;
      u8* grown = static_cast<u8*>(Allocate(capacity));
      if (!grown) ExitProcess(94);
      memcpy(grown, bytes_, size_);
      Deallocate(bytes_, capacity_);
      bytes_ = grown;
      capacity_ = capacity;
    }
    memcpy(bytes_ + size_, from, count);
    size_ += count;
    return count;
  }
  const u8* bytes() const { return bytes_; }
  usize size() const { return size_; }

 private:
  u8* bytes_ = nullptr;
  usize size_ = 0;
  usize capacity_ = 0;
  usize read_ = 0;
};

// Puts the value together byte by byte, so `at` needs no alignment: 02 01 00 00 reads as 0x102,
// 258. The cast before the shift keeps the upper bytes of a 64-bit value, which a shift in `int`
// would lose.
template <class T>
T ReadLittle(const u8* at) {
  T value = 0;
  for (usize i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(at[i]) << (8 * i));
  return value;
}

// ---------------------------------------------------------------- what the writer wrote

struct Expected {
  bool directory;
  bool live;
  u64 size;
  u64 attributes;
  u64 creation;
  u64 modification;
  u64 access;
  // Stays all NUL when the manifest's field is not 64 characters long. No computed digest equals
  // that, so a file without a proper digest fails its content check.
  char sha256[65];
  u64 runs[16][2];
  u64 runCount;
  // Points into the text that ReadExpectations keeps, where no NUL follows it, so it goes together
  // with `pathLength`.
  const char* path;  // from the root, "/Reports/2024.txt"
  usize pathLength;
  // How often the current search handed the item over. ResetKnown sets it to 0, CheckNode counts
  // up, and CheckAllSeen wants exactly 1.
  u32 seen;
};
constexpr u32 kMostItems = 64;
Expected g_items[kMostItems];
u32 g_itemCount = 0;
u64 g_volumeFirst = 0, g_volumeSectors = 0, g_volumeCluster = 0;
const char* g_label = nullptr;
usize g_labelLength = 0;

// The next tab- or line-ended field of `text`.
struct Fields {
  char* at;
  char* end;
  // Steps over a tab but stops at a line end. Fields missing from a short line thus come out
  // empty, or as 0 from Number, and are not taken from the next line.
  const char* Next(usize* length) {
    const char* start = at;
    while (at < end && *at != '\t' && *at != '\n') ++at;
    *length = static_cast<usize>(at - start);
    if (at < end && *at == '\t') ++at;
    return start;
  }
  u64 Number() {
    usize n = 0;
    const char* p = Next(&n);
    u64 value = 0;
    for (usize i = 0; i < n; ++i) value = value * 10 + static_cast<u64>(p[i] - '0');
    return value;
  }
  void EndLine() {
    while (at < end && *at != '\n') ++at;
    if (at < end) ++at;
  }
};

bool ReadExpectations(const wchar_t* path) {
  void* file = CreateFileW(path, kGenericRead, kShareRead, nullptr, kOpenExisting, 0, nullptr);
  if (!Check(file != kInvalidHandle, "the expectations open")) return false;
  i64 size = 0;
  GetFileSizeEx(file, &size);
  // The label and all item paths point into this block, so it is not freed. Run notes the number
  // of live blocks after this call, which keeps the block out of the final balance.
  char* text = static_cast<char*>(Allocate(static_cast<usize>(size) + 1));  // kept to the end
  u32 got = 0;
  ReadFile(file, text, static_cast<u32>(size), &got, nullptr);
  CloseHandle(file);
  Fields f{text, text + got};
  while (f.at < f.end) {
    usize n = 0;
    const char* kind = f.Next(&n);
    if (n == 1 && kind[0] == 'V') {
      g_volumeFirst = f.Number();
      g_volumeSectors = f.Number();
      g_volumeCluster = f.Number();
      g_label = f.Next(&g_labelLength);
    } else if (n == 1 && (kind[0] == 'D' || kind[0] == 'F') && g_itemCount < kMostItems) {
      // The order of these reads is the line's format: live flag, size, attributes, three times,
      // digest, run count, a start and a length for each run, and the path last.
      Expected& e = g_items[g_itemCount++];
      e.directory = kind[0] == 'D';
      e.live = f.Number() != 0;
      e.size = f.Number();
      e.attributes = f.Number();
      e.creation = f.Number();
      e.modification = f.Number();
      e.access = f.Number();
      usize shaLength = 0;
      const char* sha = f.Next(&shaLength);
      memset(e.sha256, 0, sizeof e.sha256);
      if (shaLength == 64) memcpy(e.sha256, sha, 64);
      e.runCount = f.Number();
      for (u64 r = 0; r < e.runCount && r < 16; ++r) {
        e.runs[r][0] = f.Number();
        e.runs[r][1] = f.Number();
      }
      e.path = f.Next(&e.pathLength);
      e.seen = 0;
    }
    // Also skips lines of an unknown kind, and whatever a known line has after its last field.
    f.EndLine();
  }
  return Check(g_label && g_itemCount > 0, "the expectations name a volume and its items");
}

Expected* FindExpected(const char* path, usize length) {
  for (u32 i = 0; i < g_itemCount; ++i)
    if (Same(g_items[i].path, g_items[i].pathLength, path, length)) return &g_items[i];
  return nullptr;
}

// ---------------------------------------------------------------- checks of one node

// Path of each node by identifier, as the host links them.
struct Known {
  i64 id;
  char path[512];
  usize length;
};
constexpr u32 kMostKnown = 128;
Known g_known[kMostKnown];
u32 g_knownCount = 0;

Known* KnownById(i64 id) {
  for (u32 i = 0; i < g_knownCount; ++i)
    if (g_known[i].id == id) return &g_known[i];
  return nullptr;
}

// Run before each walk over a search's nodes. Entry 0 is the root, id 1, with an empty path, so a
// child named "Reports" becomes "/Reports" and not "//Reports".
void ResetKnown() {
  g_knownCount = 1;
  g_known[0].id = 1;  // every partition's root
  g_known[0].length = 0;
  for (u32 i = 0; i < g_itemCount; ++i) g_items[i].seen = 0;
}

// The runs of a run list, through its saved form (slot 3): a 32-bit count,
// then start and length of each.
u64 SavedRuns(IDataRunList* list, u64 (*runs)[2], u64 most) {
  // Stores at most `most` runs but returns the full count, so a caller has to compare the count
  // before it uses the array. A saved form of the wrong size gives 0.
  MemoryStream saved;
  list->Save(&saved);
  if (!Check(saved.size() >= 4, "a saved run list has its count")) return 0;
  const u32 count = ReadLittle<u32>(saved.bytes());
  // Two runs must take 4 + 2 * 16 = 36 bytes. The size is checked before the loop reads any run,
  // so a wrong count cannot lead past the saved bytes.
  if (!CheckEqual(static_cast<i64>(saved.size()), 4 + 16 * i64{count}, "a saved run list's size"))
    return 0;
  for (u32 i = 0; i < count && i < most; ++i) {
    // Run i starts at byte 4 + 16 * i with its length 8 bytes later: run 1 is at 20 and 28.
    runs[i][0] = ReadLittle<u64>(saved.bytes() + 4 + 16 * i);
    runs[i][1] = ReadLittle<u64>(saved.bytes() + 12 + 16 * i);
  }
  return count;
}

// The file's bytes through its runs, hashed: clusters of the partition.
void HashThroughRuns(ISectorDevice& partition, u64 sectorsPerCluster, u64 (*runs)[2], u64 count,
                     u64 size, char* hex) {
  Sha256 hash;
  const u64 clusterBytes = sectorsPerCluster * FileDevice::kSectorSize;
  u8* cluster = static_cast<u8*>(Allocate(clusterBytes));
  u64 left = size;
  for (u64 r = 0; r < count && left; ++r) {
    for (u64 c = 0; c < runs[r][1] && left; ++c) {
      if (!Check(partition.ReadSectors(cluster, (runs[r][0] + c) * sectorsPerCluster,
                                       sectorsPerCluster) != 0,
                 "a file's cluster reads"))
        break;
      // The last cluster counts only up to the file's size. 20000 bytes in clusters of 16384 hash
      // as 16384 and then 3616; the rest of the second cluster is no part of the content. An empty
      // file reads nothing and gives the hash of no bytes.
      const u64 take = left < clusterBytes ? left : clusterBytes;
      hash.Add(cluster, static_cast<u32>(take));
      left -= take;
    }
  }
  Deallocate(cluster, clusterBytes);
  Check(hash.Finish(hex), "the system's SHA-256 hashes a file's content");
}

// One directory or file node against the manifest, through the properties'
// slots; `checkDeleted` where the search can tell live from deleted.
void CheckNode(CFileNode* node, ISectorDevice& partition, u64 sectorsPerCluster,
               bool checkDeleted) {
  IFileProperties* p = node->Properties;
  if (!Check(p != nullptr, "a node has properties")) return;
  // Paths are built from the parent's, so a parent has to be handed over before its children. The
  // root is known from the start through ResetKnown.
  const Known* parent = KnownById(node->ParentId);
  if (!Check(parent != nullptr, "a node's parent went over before it", node->ParentId, 0)) return;
  const char* name = p->GetName();
  const usize nameLength = name ? Length(name) : 0;
  CheckEqual(p->GetNameLength(), static_cast<i64>(nameLength), "name length (slot 0)");
  if (!Check(g_knownCount < kMostKnown && parent->length + 1 + nameLength < sizeof g_known[0].path,
             "room for the node's path"))
    return;
  // The node is recorded before it is looked up in the manifest, so an unexpected directory fails
  // once and its children still find their parent.
  Known& mine = g_known[g_knownCount++];
  mine.id = node->Id;
  memcpy(mine.path, parent->path, parent->length);
  mine.path[parent->length] = '/';
  memcpy(mine.path + parent->length + 1, name, nameLength);
  // For "2024.txt" under "/Reports": 8 + 1 + 8 = 17 characters. The path has no NUL and is used
  // with its length.
  mine.length = parent->length + 1 + nameLength;
  Expected* e = FindExpected(mine.path, mine.length);
  if (!Check(e != nullptr, "every node is an item the writer wrote")) {
    Write("  node path: ");
    Write(mine.path, mine.length);
    Write("\n");
    return;
  }
  ++e->seen;
  CheckEqual(p->GetFileSystemKind(), 6, "properties kind (slot 16)");
  CheckEqual(p->GetFieldMask(), 0x2ff, "field mask (slot 12)");
  CheckEqual(p->ReferenceCount, 1, "a handed-over node holds the one reference (offset 8)");
  CheckEqual(static_cast<i64>(p->GetSize()), static_cast<i64>(e->size), "size (slot 3)");
  CheckEqual(p->GetAttributes(), static_cast<i64>(e->attributes), "attributes (slot 4)");
  u64 t = 0;
  // Two promises in one check: the call returns the very pointer it was given, and the value has
  // been written there. `t` is compared after the call because && keeps that order.
  Check(p->GetCreationTime(&t) == &t && t == e->creation, "creation time (slot 6)");
  Check(p->GetModificationTime(&t) == &t && t == e->modification, "modification time (slot 7)");
  Check(p->GetAccessTime(&t) == &t && t == e->access, "access time (slot 8)");
  if (checkDeleted) CheckEqual(p->IsDeleted(), e->live ? 0 : 1, "deleted flag (slot 9)");
  {
    MsString text = p->GetTimeText();
    Check(text.size() == 0 && !text.OnHeap() && text.data()[0] == 0,
          "time text of ReFS: empty (slot 5)");
  }
  IDataRunList* runs = p->CreateDataRunList();
  if (e->directory) {
    Check(runs == nullptr, "a directory has no run list (slot 11)");
    // Does nothing in the expected case, where the list is null. If one came after all, this frees
    // it, so the failure does not turn up again as a leaked block.
    delete runs;
    return;
  }
  if (!Check(runs != nullptr, "a file has a run list (slot 11)")) return;
  CheckEqual(runs->GetKind(), 2, "decoded run list kind (slot 5)");
  CheckEqual(runs->IsResident(), 0, "run list is not resident (slot 1)");
  u64 got[16][2];
  const u64 count = SavedRuns(runs, got, 16);
  delete runs;  // slot 0
  // Stops before the loop below compares runs one by one, so a list with too few or too many is
  // reported once.
  if (!CheckEqual(static_cast<i64>(count), static_cast<i64>(e->runCount), "run count")) return;
  for (u64 r = 0; r < count; ++r)
    Check(got[r][0] == e->runs[r][0] && got[r][1] == e->runs[r][1], "a run as the writer wrote it");
  char hex[64];
  HashThroughRuns(partition, sectorsPerCluster, got, count, e->size, hex);
  Check(memcmp(hex, e->sha256, 64) == 0,
        "a file's content, read through its runs, hashes as written");
}

void CheckAllSeen(const char* search) {
  for (u32 i = 0; i < g_itemCount; ++i) {
    // Catches both kinds of error: 0 for an item the search missed, 2 or more for one handed over
    // repeatedly.
    if (g_items[i].seen == 1) continue;
    Check(false, search);
    Write("  item seen ");
    WriteNumber(g_items[i].seen);
    Write(" times: ");
    Write(g_items[i].path, g_items[i].pathLength);
    Write("\n");
  }
}

// ---------------------------------------------------------------- the two searches

void CheckRoot(CFileSystemNode* root, u64 firstSector) {
  CheckEqual(root->Id, 1, "root id (offset 64)");
  CheckEqual(root->IsFileSystemNode(), 1, "root is a file-system node (slot 1)");
  CheckEqual(root->GetFileSystemType(), 10, "root's file system is ReFS (slot 3)");
  // Starts at 99 because the quick search expects 0 here; a call that left the value alone would
  // otherwise pass.
  u64 first = 99;
  u32 perCluster = 0;
  CheckEqual(root->GetPartitionGeometry(&first, &perCluster), 1, "root's geometry (slot 2)");
  CheckEqual(static_cast<i64>(first), static_cast<i64>(firstSector), "root's first sector");
  CheckEqual(perCluster, 32, "root's sectors per 16 KiB block");
  Check(
      root->VolumeLabel && Same(root->VolumeLabel, root->VolumeLabelLength, g_label, g_labelLength),
      "the volume label (offset 434)");
  IFileProperties* p = root->Properties;
  Check(p && p->GetName() && Same(p->GetName(), Length(p->GetName()), "REFS", 4),
        "root is named REFS");
}

// Strings the library makes for the host and fills in the host's: a raw
// file-system root's clone has raw properties, whose texts the host loads.
void CheckStrings(CFileSystemNode* root) {
  // Type 6 is set just for the clone, which then gets properties of kind 3. The root goes back to
  // 10 right after, so the rest of the host sees it unchanged.
  CheckEqual(root->SetFileSystemType(6), 6, "file-system type set (slot 8)");
  CFileSystemNode* clone = static_cast<CFileSystemNode*>(root->Clone());
  root->SetFileSystemType(10);
  if (!Check(clone != nullptr, "a root clones (slot 0)")) return;
  IFileProperties* raw = clone->Properties;
  if (Check(raw != nullptr && raw->GetFileSystemKind() == 3, "the clone has raw properties")) {
    MemoryStream saved;
    raw->Save(&saved);
    const u8* b = saved.bytes();
    // name | time text | size, attributes, deleted | type code | type text
    // | rest; the name and both texts have a one-byte length.
    const usize nameEnd = 1 + usize{b[0]};
    const char time[] = "2010:05:01 12:30:00, the camera's own words for when it was taken";
    const char type[] = "JPEG image, as the file's first bytes say it is one";
    // The offsets below assume an empty time text, hence the test for 0. With a 4-byte name,
    // `nameEnd` is 5, the 11 fixed bytes (8 size, 2 attributes, 1 deleted) start at 6, the type
    // code is at 17 and the type text's length at 21.
    if (Check(saved.size() > nameEnd + 1 + 11 + 4 + 1 && b[nameEnd] == 0, "the raw saved form")) {
      MemoryStream changed;
      changed.WriteBytes(b, static_cast<u32>(nameEnd));
      // `sizeof` counts the NUL, which the saved form does not have. Both lengths must fit one
      // byte, and both texts must pass 15 characters so that they cannot stay inline.
      const u8 timeLength = sizeof time - 1, typeLength = sizeof type - 1;
      changed.WriteBytes(&timeLength, 1);
      changed.WriteBytes(time, timeLength);
      changed.WriteBytes(b + nameEnd + 1, 11);
      const i32 code = 0x1234;
      changed.WriteBytes(&code, 4);
      changed.WriteBytes(&typeLength, 1);
      changed.WriteBytes(type, typeLength);
      // Steps over the old type text by its own length byte, so everything behind it is carried
      // over unchanged.
      const usize rest = nameEnd + 1 + 11 + 4 + 1 + b[nameEnd + 1 + 11 + 4];
      changed.WriteBytes(b + rest, static_cast<u32>(saved.size() - rest));
      CheckEqual(raw->Load(&changed), 1, "raw properties load (slot 17)");

      {
        MsString text = raw->GetTimeText();  // slot 5: the result's storage after this
        Check(text.OnHeap() && Same(text.data(), text.size(), time, timeLength),
              "a time text made on the host's heap (slot 5)");
        // Must come before the string goes out of scope: its destructor frees the block, and
        // Deallocate accepts only blocks in the table. An inline text passes null and adds
        // nothing.
        AdoptFromLibrary(text.OnHeap() ? text.buffer_.heap_ : nullptr);
      }  // freed here, by the host
      {
        MsString kept;
        kept.Assign("a host text", 11);  // inline: the library allocates
        i32 got = 0;
        raw->GetFileType(&got, &kept);
        CheckEqual(got, code, "file type code (slot 18)");
        Check(kept.OnHeap() && Same(kept.data(), kept.size(), type, typeLength),
              "a type text written into the host's string (slot 18)");
        AdoptFromLibrary(kept.OnHeap() ? kept.buffer_.heap_ : nullptr);
      }
      {
        MsString small;
        // 38 characters get a capacity of 38 | 15 = 47. The type text has 51, so it cannot fit and
        // the library has to replace the buffer.
        small.Assign("an older text of the host, on its heap", 38);
        char* old = small.buffer_.heap_;
        i32 got = 0;
        raw->GetFileType(&got, &small);  // grows: frees the host's buffer
        Check(small.buffer_.heap_ != old && Same(small.data(), small.size(), type, typeLength),
              "a longer text replaces the host's buffer");
        // The two calls balance the table: the host's old block leaves and the library's new one
        // enters. Both get null when the buffer stayed the same.
        ReleasedByLibrary(small.buffer_.heap_ != old ? old : nullptr);
        AdoptFromLibrary(small.buffer_.heap_ != old ? small.buffer_.heap_ : nullptr);
      }
    }
  }
  delete clone;  // slot 6
}

void QuickSearch(void* image, QuickFactory quickFactory) {
  Write("quick search of the volume\n");
  IQuickFileSystemSearchController* slot = nullptr;
  IQuickFileSystemSearchController* quick = quickFactory(&slot);
  if (!Check(quick && slot == quick, "the quick factory fills its slot")) return;
  FileDevice volume(image, g_volumeFirst, g_volumeSectors, 10);
  Receiver receiver;
  RunningProgress progress;
  quick->SetHostData(&receiver);
  Check(quick->HostData == &receiver, "host data kept (slot 4)");
  quick->SetNodeReceiver(&receiver);
  CheckEqual(static_cast<i64>(quick->Search(&volume, &progress)), 0, "quick search (slot 3)");
  Check(progress.reports > 0 && progress.badKinds == 0,
        "progress reported (slot 1 of the progress)");
  CheckEqual(receiver.badCalls, 0, "AddNode's kind and out value");

  // Into an empty list.
  PartitionList found;
  quick->GetFoundPartitions(found);
  // The list had no storage before the call, so null is the pointer from before and only the new
  // block is entered.
  found.TakeOverGrowth(nullptr);
  CSearchedPartitionInfo* record = found.size() == 1 ? found[0] : nullptr;
  if (Check(record != nullptr, "one record, into an empty list (slot 1)")) {
    CheckEqual(record->GetFileSystemKind(), 6, "record kind (slot 1)");
    CheckEqual(record->FileSystemType, 10, "record type (offset 8)");
    CheckEqual(record->BytesPerSector, 512, "record sector size (offset 48)");
    CheckEqual(record->SectorsPerCluster, 32, "record sectors per 16 KiB block (offset 12)");
    CheckEqual(static_cast<i64>(record->SizeInSectors), static_cast<i64>(g_volumeSectors),
               "record size (offset 56)");
    auto* refs = static_cast<CReFSSearchedPartitionInfo*>(record);
    CheckEqual(refs->SourceFlags, 1, "made from the boot sector (offset 104)");
    CheckEqual(static_cast<i64>(refs->BlockCount), static_cast<i64>(g_volumeSectors / 32),
               "record blocks (offset 112)");
    CheckEqual(refs->ForwardA(1, 2, 3), 0, "nothing attached to forward to (slot 2)");
  }

  // Into one with room to spare: appended in place.
  {
    PartitionList spare;
    spare.Reserve(4);
    // The null entry is a marker: finding it still at index 0 afterwards shows that the library
    // appended and neither cleared nor overwrote the list.
    spare.PushBack(nullptr);
    CSearchedPartitionInfo** storage = spare.first_;
    quick->GetFoundPartitions(spare);
    spare.TakeOverGrowth(storage);
    Check(spare.first_ == storage && spare.size() == 2 && spare[0] == nullptr && spare[1] == record,
          "appended in place to a list with spare capacity");
  }

  // Grown by the library past 4096 bytes, then by the host, then freed.
  {
    PartitionList grown;
    // Each call appends one pointer. 700 * 8 = 5600 bytes is beyond the 4096 where big blocks
    // begin, so the growth crosses that limit on the way.
    constexpr u32 kCalls = 700;
    u32 moves = 0;
    for (u32 i = 0; i < kCalls; ++i) {
      CSearchedPartitionInfo** before = grown.first_;
      quick->GetFoundPartitions(grown);
      if (grown.first_ != before) ++moves;
      // Done after every call and not once at the end, because each growth frees the storage of
      // the one before; skipping a step would leave a freed block in the table.
      grown.TakeOverGrowth(before);
    }
    CheckEqual(static_cast<i64>(grown.size()), kCalls, "every call appended");
    Check(moves > 1, "the library grew the list more than once");
    Check(grown.Capacity() * sizeof(void*) >= kBigBlock, "the library's storage is a big block");
    Check((reinterpret_cast<uptr>(grown.first_) & (kBigAlignment - 1)) == 0,
          "a big block is aligned to 32");
    bool same = true;
    for (usize i = 0; i < grown.size(); ++i) same = same && grown[i] == record;
    Check(same, "each appended pointer is the record");
    // The host fills it and grows it once itself: it frees the library's
    // big block by the runtime's rule.
    CSearchedPartitionInfo** libraryStorage = grown.first_;
    // Pushes until the capacity changes, which is the first push after the list is full. That push
    // runs Reallocate, where the host frees storage the library allocated.
    for (const usize capacity = grown.Capacity(); grown.Capacity() == capacity;)
      grown.PushBack(nullptr);
    Check(grown.first_ != libraryStorage, "the host grew the library's list");
    Check(grown[kCalls - 1] == record, "the host's growth kept the library's entries");
  }

  // Every node against the manifest.
  if (CheckEqual(static_cast<i64>(receiver.roots.size()), 1, "one root (AddRootNode)"))
    CheckRoot(receiver.roots[0], 0);
  // The root has been checked separately, so the walk starts from its entry alone, with all counts
  // at 0.
  ResetKnown();
  // Runs count 16 KiB units: the record's sectors per cluster.
  const u64 perRun = record ? record->SectorsPerCluster : 32;
  for (usize i = 0; i < receiver.added.size(); ++i)
    CheckNode(receiver.added[i], volume, perRun, true);
  CheckAllSeen("every item handed over once by the quick search");

  // A clone shares the properties: one more reference, one less when it goes.
  if (receiver.added.size() > 0) {
    CFileNode* node = receiver.added[0];
    CFileNode* clone = node->Clone();
    if (Check(clone != nullptr && clone->Id == node->Id && clone->Properties == node->Properties,
              "a node clones (slot 0)")) {
      CheckEqual(node->Properties->ReferenceCount, 2, "a clone holds a reference");
      delete clone;  // slot 6
      CheckEqual(node->Properties->ReferenceCount, 1, "a destroyed clone released it");
    }
  }
  if (receiver.roots.size() == 1) CheckStrings(receiver.roots[0]);

  // A reference of the host's own keeps properties past their node; its
  // Release (the interlocked decrement such a host inlines) destroys them
  // through slot 22.
  IFileProperties* kept = receiver.added.size() > 0 ? receiver.added[0]->Properties : nullptr;
  if (kept) __atomic_add_fetch(&kept->ReferenceCount, 1, __ATOMIC_SEQ_CST);
  receiver.DestroyAll();
  if (kept) {
    // The extra reference made the count 2. Destroying the node, and with it the node's own
    // reference, has to leave 1 and the object intact.
    CheckEqual(kept->ReferenceCount, 1, "properties outlive their node while referenced");
    CheckEqual(kept->GetFileSystemKind(), 6, "and still answer");
    if (__atomic_sub_fetch(&kept->ReferenceCount, 1, __ATOMIC_SEQ_CST) == 0) delete kept;
  }
  delete quick;  // slot 2; the record dies with it
}

// What the complete search tells it recognised: how much, and the first
// sector of it, to be compared with the disk's own.
class Recognition final : public IRecognitionObserver {
 public:
  void Recognised(u64 firstSector, const u8* bytes, u64 length) override {
    // Only the first call can supply the sample, and it is copied at once, so the pointer is not
    // needed after the call returns. Later calls just add to the totals.
    if (calls++ == 0 && bytes && length >= sizeof first) {
      firstAt = firstSector;
      memcpy(first, bytes, sizeof first);
    }
    told += length;
  }
  u64 calls = 0;
  u64 told = 0;
  u64 firstAt = 0;
  u8 first[512] = {};
};

void CompleteSearch(void* image, i64 imageSectors, CompleteFactory completeFactory) {
  Write("complete search of the disk\n");
  ICompleteFileSystemSearchController* slot = nullptr;
  ICompleteFileSystemSearchController* complete = completeFactory(&slot);
  if (!Check(complete && slot == complete, "the complete factory fills its slot")) return;
  CheckEqual(complete->GetFileSystemKind(), 6, "complete search kind (slot 17)");
  CheckEqual(complete->S13(), 0, "slot 13");
  CheckEqual(complete->S14(), 1, "slot 14");
  CheckEqual(complete->S19(), 0, "slot 19");
  CheckEqual(complete->S6(), 0, "slot 6");
  FileDevice disk(image, 0, static_cast<u64>(imageSectors), 0);
  Receiver receiver;
  RunningProgress progress;
  // 2048 sectors of 512 bytes, 1 MiB per call.
  constexpr i32 kSectorsPerFeed = 2048;
  complete->SetNodeReceiver(&receiver);
  complete->SetDevice(&disk);                               // slot 3
  complete->SetSectorsPerFeed(kSectorsPerFeed);             // slot 4
  complete->SetProgress(&progress);                         // slot 18
  IVersionReport* versions = complete->GetVersionReport();  // slot 24
  // Asked for before Start and the first Feed; the versions themselves are listed after the trees
  // are assembled.
  if (Check(versions != nullptr, "a version report (slot 24)")) versions->SetKeepVersions(1);
  Recognition recognition;
  complete->SetRecognitionObserver(&recognition);  // slot 25
  complete->Start();                               // slot 5
  // After one refused range the && stops further calls to Feed, and the flag carries the failure
  // to the check.
  bool fed = true;
  for (i64 first = 0; first + kSectorsPerFeed <= imageSectors; first += kSectorsPerFeed)
    fed = fed && complete->Feed(static_cast<u64>(first), kSectorsPerFeed) == 1;  // slot 10
  // The loop feeds full ranges only, so an image that is not a multiple of 1 MiB would leave a
  // tail unsearched. That counts as a failure here.
  Check(fed && imageSectors % kSectorsPerFeed == 0, "every range accepted (slot 10)");
  u8 sector[512] = {};
  Check(recognition.calls > 0 &&
            recognition.told < static_cast<u64>(imageSectors) * disk.GetSectorSize() &&
            disk.ReadSectors(sector, recognition.firstAt, 1) == 1 &&
            memcmp(sector, recognition.first, sizeof sector) == 0,
        "what was recognised told, the disk's own bytes (slot 25)");

  PartitionList found;
  complete->GetFoundPartitions(found);  // slot 1
  found.TakeOverGrowth(nullptr);
  // The search covers the whole disk and may find more than one record, so the volume is picked by
  // the sector the manifest gives for it.
  CSearchedPartitionInfo* volume = nullptr;
  for (usize i = 0; i < found.size(); ++i)
    if (found[i] && found[i]->StartSector == g_volumeFirst) volume = found[i];
  if (Check(volume != nullptr, "a record at the volume's first sector (offset 24)"))
    CheckEqual(static_cast<i64>(volume->SizeInSectors), static_cast<i64>(g_volumeSectors),
               "its size");
  complete->AssembleTrees(found);  // slot 12
  complete->Reset();               // slot 8
  if (versions && volume) {
    VersionChecker checker(receiver);
    checker.expectedPartition = volume;
    const u64 given = versions->ListVersions(volume, &checker);
    CheckEqual(static_cast<i64>(given), checker.versions, "every version given is counted");
    CheckEqual(checker.bad, 0, "versions numbered in order, with places and runs");
    u32 committedHere = 0;
    for (usize i = 0; i < receiver.committed.size(); ++i)
      if (receiver.committed[i]) ++committedHere;
    Check(checker.versions >= committedHere, "at least one version per committed item",
          checker.versions, committedHere);
    CheckEqual(checker.chosen, checker.matching,
               "each chosen version names and sizes its committed node");
    Check(checker.chosen > 0, "chosen versions listed", checker.chosen);
  }

  if (volume) {
    // The window comes from the record and not from the manifest, so a wrong start or size shows
    // in the files' content as well. Run starts are relative to it.
    FileDevice partition(image, volume->StartSector, volume->SizeInSectors, 0);
    ResetKnown();
    // Parents are committed before children, ids as the quick search gave.
    for (usize i = 0; i < receiver.committed.size(); ++i)
      CheckNode(receiver.committed[i], partition, volume->SectorsPerCluster, false);
    CheckAllSeen("every item committed once by the complete search");
  }
  Check(receiver.roots.size() >= 1, "a root handed over (AddRootNode)");
  // These records belong to the host, unlike those of the quick search, which go with their
  // controller. The list's own destructor frees just the array of pointers.
  for (usize i = 0; i < found.size(); ++i) delete found[i];  // slot 0; the host's records
  receiver.DestroyAll();
  delete complete;  // slot 2
}

// ---------------------------------------------------------------- entry

// The command line's arguments, split at unquoted spaces, in place.
u32 SplitArguments(wchar_t* line, wchar_t** arguments, u32 most) {
  u32 count = 0;
  while (*line && count < most) {
    while (*line == L' ') ++line;
    if (!*line) break;
    // Quotes count only at the start of an argument and are left out of it: `"C:\a b\host.exe"
    // disk.img list` gives three. The closing quote or space is overwritten with a NUL, so the
    // command line itself is changed.
    const bool quoted = *line == L'"';
    if (quoted) ++line;
    arguments[count++] = line;
    while (*line && (quoted ? *line != L'"' : *line != L' ')) ++line;
    if (*line) *line++ = 0;
  }
  return count;
}

i32 Run() {
  // Comes first because every later step that allocates goes through the runtime's malloc. Exit
  // status 2 means the host could not start its work, 1 that a check failed.
  void* ucrt = LoadLibraryW(L"ucrtbase.dll");
  if (!ucrt) return 2;
  g_malloc = reinterpret_cast<MallocFunction>(GetProcAddress(ucrt, "malloc"));
  g_free = reinterpret_cast<FreeFunction>(GetProcAddress(ucrt, "free"));
  auto heapHandle = reinterpret_cast<HeapHandleFunction>(GetProcAddress(ucrt, "_get_heap_handle"));
  if (!g_malloc || !g_free) return 2;
  if (heapHandle) g_crtHeap = reinterpret_cast<void*>(heapHandle());
  if (!Check(OpenSha256(), "bcrypt.dll's SHA-256 opens")) return 1;

  // Three are expected, the program's name included. The fourth place lets a surplus argument be
  // noticed and answered with the usage text.
  wchar_t* arguments[4];
  if (SplitArguments(GetCommandLineW(), arguments, 4) != 3) {
    Write("usage: ms_abi_host IMAGE EXPECTATIONS\n");
    return 2;
  }
  if (!ReadExpectations(arguments[2])) return 1;
  void* image =
      CreateFileW(arguments[1], kGenericRead, kShareRead, nullptr, kOpenExisting, 0, nullptr);
  if (!Check(image != kInvalidHandle, "the image opens")) return 1;
  i64 imageBytes = 0;
  GetFileSizeEx(image, &imageBytes);

  // Both counts are taken after the host's own lasting allocations and before refsdig.dll loads,
  // so whatever remains at the end comes from the library or the checks.
  const u32 liveBefore = g_liveCount;
  const i64 busyBefore = BusyBlocks();
  void* library = LoadLibraryW(L"refsdig.dll");
  // The error code travels as the value with 0 as wanted, so a missing DLL prints "(126, wanted
  // 0)".
  if (!Check(library != nullptr, "refsdig.dll loads", GetLastError(), 0)) return 1;
  auto quick = reinterpret_cast<QuickFactory>(GetProcAddress(library, "KyCreateReFSQuickSearcher"));
  auto complete =
      reinterpret_cast<CompleteFactory>(GetProcAddress(library, "KyCreateReFSSearcher"));
  if (!Check(quick && complete, "both factories exported")) return 1;

  QuickSearch(image, quick);
  CompleteSearch(image, imageBytes / FileDevice::kSectorSize, complete);
  // Both searches have destroyed their nodes, records and controllers by now. Their destructors
  // are code in the DLL, so none may run after this.
  FreeLibrary(library);
  CloseHandle(image);

  CheckEqual(g_liveCount, liveBefore, "every block the host held or took over is freed");
  // Counted after the DLL is unloaded, so memory the library keeps for itself on this heap must be
  // back as well.
  const i64 busyAfter = BusyBlocks();
  if (busyBefore >= 0)
    CheckEqual(busyAfter, busyBefore, "the runtime's heap holds no block more than before");
  Write("host allocations ");
  WriteNumber(g_hostAllocations);
  Write(", blocks the library made for the host ");
  WriteNumber(g_libraryBlocks);
  Write(", host blocks the library freed ");
  WriteNumber(g_libraryFreedForHost);
  Write(", frees by the host ");
  WriteNumber(g_hostFrees);
  Write(", busy heap blocks before/after ");
  WriteSigned(busyBefore);
  Write("/");
  WriteSigned(busyAfter);
  Write("\n");
  WriteNumber(g_checks);
  Write(" checks, ");
  WriteNumber(g_failures);
  Write(" failed\n");
  return g_failures == 0 ? 0 : 1;
}

// No runtime startup runs before this and none follows, so the exit status goes out through
// ExitProcess. Nothing runs constructors for globals either: they must hold values that can be
// laid down at build time.
extern "C" void HostMain() { ExitProcess(static_cast<u32>(Run())); }
