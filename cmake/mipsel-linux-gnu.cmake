# Cross build for the router's CPU: 32-bit little-endian MIPS (mipsel), glibc, Debian's cross
# toolchain (g++-mipsel-linux-gnu) and a sysroot of Debian bookworm's mipsel libraries made by
# scripts/mipsel-sysroot. ctest runs the tests under qemu-user (qemu-mipsel -L SYSROOT).
#
#   cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake
#
# The sysroot is ORSO_MIPSEL_SYSROOT (cache variable or environment), by default
# /var/cache/orso-mipsel-sysroot/root. Every configuration is optimised for size (-Os): the
# router's flash is small. This is the build that finds 32-bit and alignment faults; the router's
# own build (musl, OpenWrt's libraries) is the OpenWrt SDK's (README.md).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(_orso_triplet mipsel-linux-gnu)
set(CMAKE_C_COMPILER ${_orso_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_orso_triplet}-g++)

if(NOT ORSO_MIPSEL_SYSROOT)
  if(DEFINED ENV{ORSO_MIPSEL_SYSROOT})
    set(ORSO_MIPSEL_SYSROOT "$ENV{ORSO_MIPSEL_SYSROOT}")
  else()
    set(ORSO_MIPSEL_SYSROOT /var/cache/orso-mipsel-sysroot/root)
  endif()
endif()
set(ORSO_MIPSEL_SYSROOT "${ORSO_MIPSEL_SYSROOT}" CACHE PATH "Sysroot of the mipsel build (scripts/mipsel-sysroot)")
if(NOT EXISTS "${ORSO_MIPSEL_SYSROOT}/usr/lib/${_orso_triplet}")
  message(FATAL_ERROR "No mipsel sysroot at ${ORSO_MIPSEL_SYSROOT}: run scripts/mipsel-sysroot")
endif()
# The toolchain file is read again for try_compile projects: pass the sysroot on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORSO_MIPSEL_SYSROOT)

set(CMAKE_SYSROOT "${ORSO_MIPSEL_SYSROOT}")
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-mipsel;-L;${ORSO_MIPSEL_SYSROOT}")

# Debian's cross compiler searches its own C library (/usr/mipsel-linux-gnu) before the sysroot
# but not the sysroot's multiarch directories, where Debian's -dev packages keep their
# architecture-specific headers (openssl/configuration.h, curl, ...) and where the libraries'
# own dependencies are (the linker needs those to link against libcurl, libnetsnmp, ...).
# -idirafter keeps them behind the C and C++ library headers.
set(_orso_sysroot_libs
    "-Wl,-rpath-link,${ORSO_MIPSEL_SYSROOT}/lib/${_orso_triplet}"
    "-Wl,-rpath-link,${ORSO_MIPSEL_SYSROOT}/usr/lib/${_orso_triplet}")
string(JOIN " " _orso_sysroot_libs ${_orso_sysroot_libs})
set(_orso_flags "-idirafter ${ORSO_MIPSEL_SYSROOT}/usr/include/${_orso_triplet}")
# No .pdr sections (MIPS procedure descriptors for debuggers that predate DWARF; strip leaves
# them, about 7% of a stripped program).
string(APPEND _orso_flags " -Wa,-mno-pdr")
# MIPS16e, the compressed instruction set of the routers' MIPS32 cores (24K, 74K, 1004K), as the
# OpenWrt SDK builds packages for them (CONFIG_USE_MIPS16): code about 30% smaller; calls to and
# from the C library's MIPS32 code go through jalx (-minterlink-mips16).
option(ORSO_MIPS16 "Build for MIPS16e (compressed instructions)" ON)
# -fno-ipa-ra: GCC 12's inter-procedural register allocation takes a MIPS16 function of the same
# translation unit to leave $v0/$v1 alone, but the function's PIC prologue computes $gp in them, so
# a caller that kept its GOT pointer in $v1 across the call jumps through garbage (found by the
# JSON Patch decoder's unit test under qemu: SIGSEGV after a call to an IPA-SRA clone).
if(ORSO_MIPS16)
  string(APPEND _orso_flags " -mips16 -minterlink-mips16 -fno-ipa-ra")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORSO_MIPS16)
set(CMAKE_C_FLAGS_INIT "${_orso_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_orso_flags}")
foreach(_kind EXE SHARED MODULE)
  set(CMAKE_${_kind}_LINKER_FLAGS_INIT "${_orso_sysroot_libs}")
endforeach()

# -Os in every configuration but Debug (set where CMake's own -O2 cannot come after it).
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/mipsel-flags.cmake")

# 32-bit MIPS has no 64-bit atomic instructions: std::atomic<int64_t> and friends call
# libatomic. --as-needed records it only in the binaries that use it.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-Wl,--push-state,--as-needed,-latomic,--pop-state")

# Libraries, headers and CMake packages come from the sysroot only; programs from the host.
set(CMAKE_FIND_ROOT_PATH "${ORSO_MIPSEL_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the sysroot's .pc files only and prefixes their paths with the sysroot.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ORSO_MIPSEL_SYSROOT}/usr/lib/${_orso_triplet}/pkgconfig:${ORSO_MIPSEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ORSO_MIPSEL_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")
