# Cross build for a 32-bit ARM board (armhf): cmake -S . -B build-armhf
#   -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(BOX_TRIPLET arm-linux-gnueabihf)
set(BOX_QEMU_ARCH arm)
# The 32-bit C library keeps 32-bit file offsets and inode numbers unless asked: readdir and
# stat then fail with EOVERFLOW on a large disk, and under the emulator on any 64-bit host
# directory. libjpeg's and libgphoto2's interfaces carry no off_t, so this changes no ABI.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
