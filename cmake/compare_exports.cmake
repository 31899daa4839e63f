# Fails when two builds of the module export different names: the suite binds
# to them by name, so the second compiler's module must match the first's, and
# the 64-bit module the 32-bit one's.
# cmake -DOBJDUMP=... -DFIRST=a.dll -DSECOND=b.dll [-DORDINALS=ON] [-DUNDECORATE=ON]
#       -P compare_exports.cmake
# ORDINALS: each name must also sit at the same ordinal. UNDECORATE: a 32-bit
# stdcall name (_name@N, as objdump shows it: __name@N for the C name _name)
# counts as its undecorated C name, which is what a 64-bit module exports.
function(export_names dll out)
  execute_process(COMMAND ${OBJDUMP} -p ${dll} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${dll}")
  endif()
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${dump}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
  if(UNDECORATE)
    list(TRANSFORM entries REPLACE "^(\\[ *[0-9]+\\] )_([^@]+)@[0-9]+$" "\\1\\2")
  endif()
  if(NOT ORDINALS)
    list(TRANSFORM entries REPLACE "^\\[ *[0-9]+\\] " "")
  endif()
  list(SORT entries)
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()

export_names(${FIRST} first)
export_names(${SECOND} second)
if(NOT first STREQUAL second)
  message(FATAL_ERROR "exports differ\n  ${FIRST}: ${first}\n  ${SECOND}: ${second}")
endif()
list(LENGTH first count)
message(STATUS "both modules export the same ${count} names: ${first}")
