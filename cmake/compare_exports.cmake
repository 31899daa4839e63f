# Fails when two builds of the module export different names: the suite binds
# to them by name, so the second compiler's module must match the first's.
# cmake -DOBJDUMP=... -DFIRST=a.dll -DSECOND=b.dll -P compare_exports.cmake
function(export_names dll out)
  execute_process(COMMAND ${OBJDUMP} -p ${dll} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${dll}")
  endif()
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${dump}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
  list(TRANSFORM entries REPLACE "^\\[ *[0-9]+\\] " "")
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
