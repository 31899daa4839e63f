# 32-bit Windows through clang and lld (see mingw-clang.cmake).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QORN_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-clang.cmake)
