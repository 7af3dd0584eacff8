# Cross build for a 64-bit ARM board (arm64): cmake -S . -B build-arm64
#   -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(BOX_TRIPLET aarch64-linux-gnu)
set(BOX_QEMU_ARCH aarch64)
set(BOX_BOARD arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
