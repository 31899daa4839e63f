# The project's one version, from the file VERSION at the top of the tree:
# four decimal numbers joined by dots, the form a file version takes and the
# form the module's own version patterns match.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../VERSION QORN_VERSION LIMIT_COUNT 1)
string(STRIP "${QORN_VERSION}" QORN_VERSION)
if(NOT QORN_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "VERSION must hold a.b.c.d (four decimal numbers), not \"${QORN_VERSION}\"")
endif()
foreach(part 1 2 3 4)
  if(CMAKE_MATCH_${part} GREATER 65535)
    message(FATAL_ERROR "VERSION: each number must fit in 16 bits (${QORN_VERSION})")
  endif()
endforeach()
set(QORN_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},${CMAKE_MATCH_4}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/../VERSION)

# The architecture as the suite's files name it.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(QORN_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QORN_ARCH x64)
else()
  set(QORN_ARCH x86)
endif()

# qorn_version_resource(<target> <description> <original file name> <DLL|APP>)
# Gives the target a VERSIONINFO resource with the project's version.
function(qorn_version_resource target description filename type)
  if(type STREQUAL "DLL")
    set(QORN_RC_FILETYPE 0x2L)
  else()
    set(QORN_RC_FILETYPE 0x1L)
  endif()
  set(QORN_RC_DESCRIPTION "${description} (${QORN_ARCH})")
  set(QORN_RC_FILENAME "${filename}")
  set(rc ${CMAKE_BINARY_DIR}/version/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/src/frame/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
