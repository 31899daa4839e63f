# Fails unless a shipped file carries a CodeView debug record that names the
# PDB beside it by file name alone, and no DWARF of its own: the symbols are
# in the PDB.
# cmake -DOBJDUMP=... -DFILE=qorn.dll -P check_symbols.cmake
# An aarch64 file, which binutils cannot read, is read by LLVM's readobj:
# cmake -DREADOBJ=llvm-readobj-14 -DFILE=qorn.dll -P check_symbols.cmake
get_filename_component(name ${FILE} NAME_WE)
get_filename_component(dir ${FILE} DIRECTORY)
# Each tool's dump, and how it shows the record's PDB name, a DWARF section,
# a time stamp (readobj: always one) and that it is a hash of the file's
# contents.
if(READOBJ)
  set(tool ${READOBJ} --coff-debug-directory --sections)
  set(record_pattern "Type: CodeView \\(0x2\\)[^}]*PDBFileName: ([^\n]+)")
  set(dwarf_pattern "Name: (\\.debug_[a-z_]+)")
  set(stamp_pattern "")
  set(repro_pattern "Type: Repro \\(0x10\\)")
else()
  set(tool ${OBJDUMP} -p -h)
  set(record_pattern "\\(format RSDS signature [0-9a-f]+ age [0-9]+ pdb ([^)\n]+)\\)")
  set(dwarf_pattern "\n +[0-9]+ (\\.debug_[a-z_]+) ")
  set(stamp_pattern "Time/Date[ \t]+([0-9a-f]+)")
  set(repro_pattern "reproducible build file hash")
endif()
execute_process(COMMAND ${tool} ${FILE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${tool} failed on ${FILE}")
endif()
if(NOT dump MATCHES "${record_pattern}")
  message(FATAL_ERROR "${FILE} has no CodeView debug record")
endif()
set(pdb "${CMAKE_MATCH_1}")
if(NOT pdb STREQUAL "${name}.pdb")
  message(FATAL_ERROR "${FILE} names ${pdb}, not ${name}.pdb beside it")
endif()
if(NOT EXISTS ${dir}/${pdb})
  message(FATAL_ERROR "${dir}/${pdb} is missing")
endif()
if(dump MATCHES "${dwarf_pattern}")
  message(FATAL_ERROR "${FILE} still carries DWARF (${CMAKE_MATCH_1})")
endif()
if((NOT stamp_pattern OR dump MATCHES "${stamp_pattern}") AND NOT dump MATCHES "${repro_pattern}")
  message(FATAL_ERROR "${FILE} has a time stamp, not a hash of its contents")
endif()
message(STATUS "${FILE}: record names ${pdb}, no DWARF, reproducible time stamp")
