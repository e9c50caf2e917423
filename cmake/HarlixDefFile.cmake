# Writes the module-definition file of the Windows driver DLL: the global symbols defined in
# the core archive that the Linux version script (platform/harlix41.map) exports.
#   cmake -DNM=nm -DARCHIVE=libharlix_core.a -DMAP=harlix41.map -DOUT=harlix41.def
#         -DLIBRARY=harlix41.dll [-DSYMBOL_PREFIX=_] -P HarlixDefFile.cmake
# SYMBOL_PREFIX: what the object files put before a C name (32-bit Windows: '_'); the
# names in the list are without it.
# Also included by HarlixCheckExports.cmake for the list alone (harlix_map_exports).

# The symbols of ARCHIVE that the global patterns of MAP name, sorted, into out_var.
function(harlix_map_exports nm archive map out_var)
  file(READ ${map} text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")  # comments
  if(NOT text MATCHES "global:([^}]*)local:")
    message(FATAL_ERROR "${map}: no global: section before local:")
  endif()
  string(REGEX REPLACE "[ \t\r\n]" "" globals "${CMAKE_MATCH_1}")
  set(patterns "${globals}")  # "a;b;" is a CMake list already
  set(regexes)
  foreach(p IN LISTS patterns)
    if(p STREQUAL "")
      continue()
    endif()
    # Symbol names hold only letters, digits and '_': '*' and '?' are the only wildcards.
    string(REPLACE "*" ".*" r "${p}")
    string(REPLACE "?" "." r "${r}")
    list(APPEND regexes "^${r}$")
  endforeach()
  execute_process(COMMAND ${nm} -g --defined-only ${archive} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${nm} failed on ${archive}")
  endif()
  string(REPLACE "\n" ";" lines "${syms}")
  set(found)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]+ [TDRB] ${SYMBOL_PREFIX}(.+)$")
      set(name "${CMAKE_MATCH_1}")
      foreach(r IN LISTS regexes)
        if(name MATCHES "${r}")
          list(APPEND found "${name}")
          break()
        endif()
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  list(SORT found)
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

if(DEFINED OUT)
  harlix_map_exports(${NM} ${ARCHIVE} ${MAP} exports)
  set(def "LIBRARY ${LIBRARY}\nEXPORTS\n")
  foreach(e IN LISTS exports)
    string(APPEND def "  ${e}\n")
  endforeach()
  # Rewritten only when it changes, so an unchanged list relinks nothing.
  if(EXISTS ${OUT})
    file(READ ${OUT} old)
  endif()
  if(NOT "${old}" STREQUAL "${def}")
    file(WRITE ${OUT} "${def}")
  endif()
endif()
