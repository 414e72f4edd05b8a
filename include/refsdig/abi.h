// How the interface's destructors are laid out in the tables of virtual
// operations.
//
// The tables are those of Microsoft's C++ ABI, where a virtual destructor
// takes one slot: the deleting destructor, called with `this` and a 32-bit
// flag (bit 0: free the object after destroying it), returning `this`. A
// compiler of that ABI (_MSC_VER, clang-cl included) makes exactly that
// from `virtual ~T()`. g++ makes two entries of a virtual destructor, which
// would move every later slot one place, so where g++ builds for Windows
// (mingw-w64) the slot is an ordinary virtual operation,
// ScalarDeletingDestructor, at the destructor's position, and `delete p`
// reaches it through a destroying operator delete of the base. On Linux
// the library and its hosts are g++'s alike and keep its own destructors.
#pragma once

#include <new>

#if defined(_WIN32) && !defined(_MSC_VER)
#define REFSDIG_DESTRUCTOR_SLOT 1
#else
#define REFSDIG_DESTRUCTOR_SLOT 0
#endif

namespace refsdig {

// The flag bit of a deleting destructor that frees the object.
constexpr unsigned int kDeleteFlagFree = 1;

}  // namespace refsdig

#if REFSDIG_DESTRUCTOR_SLOT

// Where a class's destructor slot lies: routes `delete` through the slot.
// The operator deletes of void* free the storage of a new-expression whose
// constructor throws; a delete expression always takes the destroying one.
#define REFSDIG_DELETE_THROUGH_SLOT(Class)                                     \
  void operator delete(Class* object, std::destroying_delete_t) {              \
    object->ScalarDeletingDestructor(::refsdig::kDeleteFlagFree);              \
  }                                                                            \
  void operator delete(void* storage) noexcept { ::operator delete(storage); } \
  void operator delete(void* storage, const std::nothrow_t&) noexcept {        \
    ::operator delete(storage);                                                \
  }

// Destroys the whole object as `Class` knows it and frees it when asked;
// objects that are freed came from a plain `new`.
#define REFSDIG_DELETING_BODY(Class)                                                     \
  {                                                                                      \
    this->~Class();                                                                      \
    if (flags & ::refsdig::kDeleteFlagFree) ::operator delete(static_cast<void*>(this)); \
    return this;                                                                         \
  }

// The slot in an interface: every class that can be made fills it.
#define REFSDIG_DESTRUCTOR_SLOT_OF(Class)                         \
  virtual void* ScalarDeletingDestructor(unsigned int flags) = 0; \
  REFSDIG_DELETE_THROUGH_SLOT(Class)

// The slot in a base class that can be made itself.
#define REFSDIG_FIRST_DELETING_DESTRUCTOR(Class)                                          \
  virtual void* ScalarDeletingDestructor(unsigned int flags) REFSDIG_DELETING_BODY(Class) \
      REFSDIG_DELETE_THROUGH_SLOT(Class)

// The slot in every class derived from one of those that can be made.
#define REFSDIG_DELETING_DESTRUCTOR(Class) \
  void* ScalarDeletingDestructor(unsigned int flags) override REFSDIG_DELETING_BODY(Class)

namespace refsdig {

// `delete object` through the slot, in the form g++ does not mistake for
// the deletion of a class without a virtual destructor.
template <class T>
void DeleteObject(T* object) noexcept {
  if (object) object->ScalarDeletingDestructor(kDeleteFlagFree);
}

}  // namespace refsdig

#else

namespace refsdig {

template <class T>
void DeleteObject(T* object) noexcept {
  delete object;
}

}  // namespace refsdig

#define REFSDIG_DESTRUCTOR_SLOT_OF(Class)
#define REFSDIG_FIRST_DELETING_DESTRUCTOR(Class)
#define REFSDIG_DELETING_DESTRUCTOR(Class)

#endif
