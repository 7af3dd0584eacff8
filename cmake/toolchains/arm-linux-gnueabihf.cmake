# Cross build for a 32-bit ARM board (armhf): cmake -S . -B build-armhf
#   -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(BOX_TRIPLET arm-linux-gnueabihf)
set(BOX_QEMU_ARCH arm)
set(BOX_BOARD armhf)
# The 32-bit C library keeps 32-bit file offsets, inode numbers and times unless asked: the
# top-level build asks for 64-bit ones (readdir and stat would otherwise fail with EOVERFLOW
# on a large disk, and under the emulator on any 64-bit host directory).
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
