# Windows through clang and lld, on the mingw-w64 headers, import libraries and
# GCC runtime (posix thread model) of the triple QORN_MINGW_TRIPLE, which the
# toolchain file of each architecture sets before it includes this file, with
# CMAKE_SYSTEM_PROCESSOR. This is the build that ships and that the tests run:
# lld writes the program database (PDB) that the module's CodeView debug
# record names.
set(CMAKE_SYSTEM_NAME Windows)

set(QORN_MINGW_SYSROOT /usr/${QORN_MINGW_TRIPLE})
set(QORN_MINGW_GCC_DIR /usr/lib/gcc/${QORN_MINGW_TRIPLE}/12-posix)

find_program(QORN_CLANG_C NAMES clang-14 clang REQUIRED)
find_program(QORN_CLANG_CXX NAMES clang++-14 clang++ REQUIRED)
find_program(QORN_LLD NAMES ld.lld-14 ld.lld REQUIRED)
set(QORN_LINKER lld)

set(CMAKE_C_COMPILER ${QORN_CLANG_C})
set(CMAKE_CXX_COMPILER ${QORN_CLANG_CXX})
set(CMAKE_C_COMPILER_TARGET ${CMAKE_SYSTEM_PROCESSOR}-w64-windows-gnu)
set(CMAKE_CXX_COMPILER_TARGET ${CMAKE_SYSTEM_PROCESSOR}-w64-windows-gnu)
set(CMAKE_RC_COMPILER ${QORN_MINGW_TRIPLE}-windres)
set(CMAKE_AR /usr/bin/${QORN_MINGW_TRIPLE}-ar)
set(CMAKE_RANLIB /usr/bin/${QORN_MINGW_TRIPLE}-ranlib)

# clang does not find GCC's versioned "12-posix" folder by itself: name the C++
# headers and the runtime libraries outright. Emulated TLS, as GCC's runtime
# uses it (std::call_once, thread_local); without it the link fails.
set(CMAKE_SYSROOT ${QORN_MINGW_SYSROOT})
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
  ${QORN_MINGW_GCC_DIR}/include/c++
  ${QORN_MINGW_GCC_DIR}/include/c++/${QORN_MINGW_TRIPLE}
  ${QORN_MINGW_GCC_DIR}/include/c++/backward)
# lld in its mingw mode; -pthread brings winpthread, which GCC's emulated TLS
# in libgcc_eh needs. -B: GCC's own crtbegin.o and crtend.o, not mingw-w64's
# empty ones; GCC's register the DWARF unwind tables with libgcc, without
# which no C++ exception is ever caught.
set(QORN_CLANG_LINK_FLAGS "-fuse-ld=${QORN_LLD} -B${QORN_MINGW_GCC_DIR} -L${QORN_MINGW_GCC_DIR} -pthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QORN_CLANG_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${QORN_CLANG_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${QORN_CLANG_LINK_FLAGS}")

set(CMAKE_FIND_ROOT_PATH ${QORN_MINGW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
