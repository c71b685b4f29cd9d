# Cross-compiles for 64-bit ARM with Debian's cross toolchain and the
# multiarch :arm64 development packages (no sysroot: the target's headers and
# libraries live beside the build machine's, under .../aarch64-linux-gnu).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#   (or scripts/build --arch arm64)
#
# Needs g++-aarch64-linux-gnu and the :arm64 libraries scripts/install-deps
# installs with --arch arm64. The test programs are built but cannot run here:
# they run inside an arm64 guest.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries, headers and CMake package files of the target only; programs
# (pkg-config, dpkg-buildflags, gzip) of the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config answers for the target: its .pc files only, never the build
# machine's (whose -L paths would link amd64 libraries into arm64 programs).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# GoogleTest lists a program's tests by running it; an arm64 program cannot
# run on the build machine, so the list is taken when ctest runs (in a guest).
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
