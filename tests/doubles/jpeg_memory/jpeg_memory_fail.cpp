// LD_PRELOAD stand-in for the JPEG library's memory: while /rec/jpeg_out_of_memory exists,
// every allocation that the library asks for fails, as on a box that has run out of memory;
// otherwise it is the library's own.
//
// The library's memory manager takes all its memory through its back end, jpeg_get_small
// and jpeg_get_large (wrappers of malloc). libjpeg-turbo exports both and calls them through
// the dynamic linker (nm -D and objdump -R of libjpeg.so.62 show them defined and bound
// through the PLT), so a preloaded definition takes every one of those calls.
#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

// libjpeg's header wants FILE and size_t declared before it.
#include <jpeglib.h>

namespace {

constexpr char kOutOfMemoryFlag[] = "/rec/jpeg_out_of_memory";

using Allocator = void *(*)(j_common_ptr, std::size_t);

void *allocate(Allocator &library_own, const char *name, j_common_ptr cinfo, std::size_t size) {
  if (access(kOutOfMemoryFlag, F_OK) == 0) return nullptr;
  if (library_own == nullptr) library_own = reinterpret_cast<Allocator>(dlsym(RTLD_NEXT, name));
  return library_own != nullptr ? library_own(cinfo, size) : nullptr;
}

}  // namespace

extern "C" void *jpeg_get_small(j_common_ptr cinfo, std::size_t size) {
  static Allocator library_own = nullptr;
  return allocate(library_own, "jpeg_get_small", cinfo, size);
}

extern "C" void *jpeg_get_large(j_common_ptr cinfo, std::size_t size) {
  static Allocator library_own = nullptr;
  return allocate(library_own, "jpeg_get_large", cinfo, size);
}
