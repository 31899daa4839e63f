# What the shipped files (qorn.dll and the tools) carry besides their code: a
# version resource, a CodeView debug record naming a program database (PDB)
# written beside them, and nothing that depends on the time or the folder of
# the build. Included by the top-level CMakeLists.txt before its folders; the
# targets are dressed once all folders are read.
include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)

# The shipped files, with their description and file type.
set(QORN_SHIPPED_FILES
  "qorn|qorn in-process protection module|DLL"
  "qorn-config|qorn configuration viewer|APP"
  "qorn-plugins|qorn plug-in registration|APP"
  "qorn-bind|qorn executable binder|APP")
# The libraries whose code ends up in them. Targets that a build lacks are
# passed over.
set(QORN_SHIPPED_LIBRARIES qorn_core qorn_intercept qorn_console_text qorn_bind_core)

# Symbols need clang (CodeView) and lld (the PDB); the GCC build has neither.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND QORN_LINKER STREQUAL "lld")
  set(QORN_PDB ON)
else()
  set(QORN_PDB OFF)
endif()

function(qorn_dress_shipped_files)
  foreach(entry ${QORN_SHIPPED_FILES})
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 target)
    list(GET entry 1 description)
    list(GET entry 2 type)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(suffix ${target} SUFFIX)
    if(NOT suffix)
      if(type STREQUAL "DLL")
        set(suffix .dll)
      else()
        set(suffix .exe)
      endif()
    endif()
    qorn_version_resource(${target} "${description}" "${target}${suffix}" ${type})
    target_compile_definitions(${target} PRIVATE QORN_VERSION_TEXT=L"${QORN_VERSION}"
                               QORN_ARCH_TEXT=L"${QORN_ARCH}")
    if(QORN_PDB)
      qorn_reproducible_compile(${target})
      # lld writes <name>.pdb beside the file; the record names just that
      # file, the PDB's GUID is a hash of its contents and the header's time
      # stamp a hash of the file (/Brepro). Relative source names in the PDB
      # are made absolute under a fixed folder, not the build's.
      target_link_options(${target} PRIVATE "-Wl,--pdb=" "-Wl,--Xlink=-Brepro"
        "-Wl,--Xlink=-pdbaltpath:${target}.pdb" "-Wl,--Xlink=-pdbsourcepath:C:\\qorn")
      set_target_properties(${target} PROPERTIES CXX_LINKER_LAUNCHER
        "${CMAKE_SOURCE_DIR}/cmake/reproducible;link;${CMAKE_SOURCE_DIR};${CMAKE_BINARY_DIR};${QORN_OBJCOPY};--")
    else()
      target_link_options(${target} PRIVATE -s "-Wl,--no-insert-timestamp")
    endif()
  endforeach()
  if(QORN_PDB)
    qorn_lld_exports_everywhere(${CMAKE_SOURCE_DIR})
  endif()
  if(QORN_PDB)
    foreach(library ${QORN_SHIPPED_LIBRARIES})
      if(TARGET ${library})
        qorn_reproducible_compile(${library})
      endif()
    endforeach()
  endif()
endfunction()

# CodeView for the target's own sources, compiled with every path relative
# (see cmake/reproducible).
function(qorn_reproducible_compile target)
  target_compile_options(${target} PRIVATE -g -gcodeview -ffile-compilation-dir=.)
  set(launcher ${CMAKE_SOURCE_DIR}/cmake/reproducible compile ${CMAKE_SOURCE_DIR}
      ${CMAKE_BINARY_DIR} ${QORN_OBJCOPY} --)
  set_target_properties(${target} PROPERTIES C_COMPILER_LAUNCHER "${launcher}"
                        CXX_COMPILER_LAUNCHER "${launcher}")
endfunction()

# Export tables through lld: see cmake/reproducible --exports. The benchmarks'
# stand-in of the module has a .def file of the same form.
function(qorn_lld_exports target def)
  foreach(lang C CXX)
    set_property(TARGET ${target} PROPERTY ${lang}_LINKER_LAUNCHER
      ${CMAKE_SOURCE_DIR}/cmake/reproducible link ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
      ${QORN_OBJCOPY} --exports ${QORN_DLLTOOL} ${def} --)
  endforeach()
endfunction()

# Every DLL of the build that has a module definition file.
function(qorn_lld_exports_everywhere dir)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "SHARED_LIBRARY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      if(source MATCHES "\\.def$")
        get_filename_component(def ${source} ABSOLUTE BASE_DIR ${source_dir})
        qorn_lld_exports(${target} ${def})
      endif()
    endforeach()
  endforeach()
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    qorn_lld_exports_everywhere(${subdir})
  endforeach()
endfunction()

if(QORN_LINKER STREQUAL "lld")
  if(NOT QORN_DLLTOOL)
    find_program(QORN_DLLTOOL NAMES ${QORN_MINGW_TRIPLE}-dlltool REQUIRED)
  endif()
  # lld 14 in its mingw mode has no --push-state: whole archives the plain way.
  set(CMAKE_LINK_LIBRARY_USING_WHOLE_ARCHIVE
      "LINKER:--whole-archive" "<LINK_ITEM>" "LINKER:--no-whole-archive")
  set(CMAKE_LINK_LIBRARY_USING_WHOLE_ARCHIVE_SUPPORTED TRUE)
endif()
if(QORN_PDB)
  find_program(QORN_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy REQUIRED)
endif()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qorn_dress_shipped_files)
