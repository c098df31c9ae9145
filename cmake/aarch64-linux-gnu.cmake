# Cross build for AArch64 Linux on a Debian x86_64 host, run under emulation:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# (scripts/build_aarch64.sh does). Needs Debian's g++-aarch64-linux-gnu and
# qemu-user, and the arm64 (multiarch) -dev packages of the libraries the
# build links; scripts/setup.sh installs them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian's multiarch layout: the target's libraries, headers and CMake package
# files sit beside the host's under lib/aarch64-linux-gnu and
# include/aarch64-linux-gnu, the cross C library under /usr/aarch64-linux-gnu.
# The cross compiler searches all of these itself; CMake's find_* calls look in
# the cross C library first, then in the multiarch folders of the usual
# prefixes. Programs (ffmpeg, ffprobe, node) are the host's: the tests run them
# on the host.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads only the target's .pc files (FFmpeg's, for the media layer).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test executables (and GoogleTest's discovery) run under user-mode emulation,
# with Debian's arm64 C and C++ runtime (libc6:arm64, libstdc++6:arm64, which
# the arm64 libraries bring) as the target's root: one build of the loader and
# the C library, as on the device.
find_program(VESPER_QEMU_AARCH64 qemu-aarch64)
if(VESPER_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VESPER_QEMU_AARCH64};-L;/")
endif()
