# Shared part of the ARM toolchain files: Debian's cross compiler for BOX_TRIPLET, the
# target's libraries from Debian's multiarch packages (installed beside the host's, e.g.
# libjpeg-dev:armhf), and qemu-user to run the unit tests on this machine.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${BOX_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BOX_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${BOX_TRIPLET})

# Multiarch keeps the target's libraries in /usr/lib/<triplet> and its headers in /usr/include
# beside the host's; the cross compiler's own C library lives in /usr/<triplet>. Programs are
# the host's; libraries, headers and CMake packages only the target's.
set(CMAKE_FIND_ROOT_PATH /usr/${BOX_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkgconf:<arch> installs a <triplet>-pkg-config that reads only the target's .pc files.
set(PKG_CONFIG_EXECUTABLE ${BOX_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config of the target")

# Test binaries run under qemu-user: ctest and gtest_discover_tests prefix every run with
# the emulator. -L names the cross C library's tree as the target's root; qemu falls back
# to the host's paths for what is not there (the multiarch libraries in /usr/lib/<triplet>).
find_program(BOX_QEMU qemu-${BOX_QEMU_ARCH} qemu-${BOX_QEMU_ARCH}-static)
if(BOX_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BOX_QEMU} -L /usr/${BOX_TRIPLET})
endif()
