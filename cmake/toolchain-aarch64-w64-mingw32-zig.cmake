# 64-bit ARM Windows (aarch64, not ARM64EC) through Zig's clang and lld, on
# the mingw-w64 CRT (msvcrt.dll) and libc++ that Zig builds for
# aarch64-windows-gnu: Debian has neither for aarch64. ./dev setup installs
# Zig and writes the tool wrappers in QORN_ARM64_TOOLCHAIN/bin
# (tools/arm64/rig.sh). This build ships too: lld writes the PDB.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QORN_MINGW_TRIPLE aarch64-w64-mingw32)

if(NOT QORN_ARM64_TOOLCHAIN)
  if(DEFINED ENV{QORN_ARM64_TOOLCHAIN})
    set(QORN_ARM64_TOOLCHAIN $ENV{QORN_ARM64_TOOLCHAIN})
  else()
    get_filename_component(QORN_ARM64_TOOLCHAIN ${CMAKE_CURRENT_LIST_DIR}/../build/arm64/toolchain ABSOLUTE)
  endif()
endif()
set(QORN_ARM64_TOOLCHAIN ${QORN_ARM64_TOOLCHAIN} CACHE PATH "Zig and its wrappers (./dev setup)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QORN_ARM64_TOOLCHAIN)
set(ENV{QORN_ARM64_TOOLCHAIN} ${QORN_ARM64_TOOLCHAIN})
if(NOT EXISTS ${QORN_ARM64_TOOLCHAIN}/bin/c++)
  message(FATAL_ERROR "no aarch64 toolchain in ${QORN_ARM64_TOOLCHAIN} (./dev setup installs it)")
endif()

set(CMAKE_C_COMPILER ${QORN_ARM64_TOOLCHAIN}/bin/cc)
set(CMAKE_CXX_COMPILER ${QORN_ARM64_TOOLCHAIN}/bin/c++)
set(CMAKE_AR ${QORN_ARM64_TOOLCHAIN}/bin/ar)
set(CMAKE_RANLIB ${QORN_ARM64_TOOLCHAIN}/bin/ranlib)
set(QORN_DLLTOOL ${QORN_ARM64_TOOLCHAIN}/bin/dlltool)
set(QORN_LINKER lld)
# Zig links libc++, libunwind and the CRT statically by itself and knows no
# -static-libgcc / -static-libstdc++.
set(QORN_STATIC_RUNTIME "")

# Version resources through binutils' windres and LLVM's cvtres (see
# tools/arm64/zig-tool); the wrapper keeps windres's name and command line.
set(CMAKE_RC_COMPILER ${QORN_ARM64_TOOLCHAIN}/bin/windres)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
