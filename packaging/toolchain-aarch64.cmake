# Cross-building for a 64-bit ARM station on an x86-64 Debian 12 machine with Debian's
# multiarch packages (see docs/deploy.md for the apt lines):
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=packaging/toolchain-aarch64.cmake \
#         -DCMAKE_BUILD_TYPE=Release -DNIMBRA_BUILD_TESTS=OFF -DNIMBRA_BUILD_BENCHMARKS=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_STRIP aarch64-linux-gnu-strip CACHE FILEPATH "")

# Multiarch keeps the arm64 libraries beside the host's under /usr, so the whole /usr is the
# search root; the library architecture above picks /usr/lib/aarch64-linux-gnu. Programs are
# taken from the host, everything else only from the target's directories.
set(CMAKE_FIND_ROOT_PATH /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the arm64 .pc files (and the architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# With qemu-user installed (package qemu-user-static), arm64 programs made during the build can
# run here as well.
find_program(NIMBRA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(NIMBRA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${NIMBRA_QEMU_AARCH64}")
endif()
