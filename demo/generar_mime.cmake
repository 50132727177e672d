cmake_minimum_required(VERSION 3.18)
# Writes the MIME table (".suffix" TAB "type" per line) from the system's
# mime.types when it exists, followed by the shipped table.  The library takes
# the last matching line, so the shipped lines (with their charsets) win.
set(lineas "")
if(EXISTS "${SISTEMA}")
  file(STRINGS "${SISTEMA}" entradas REGEX "^[a-zA-Z]")
  foreach(e IN LISTS entradas)
    string(REGEX REPLACE "[ \t]+" ";" partes "${e}")
    list(POP_FRONT partes tipo)
    foreach(sufijo IN LISTS partes)
      string(APPEND lineas ".${sufijo}\t${tipo}\n")
    endforeach()
  endforeach()
endif()
file(READ "${RESPALDO}" respaldo)
file(WRITE "${SALIDA}.tmp" "${lineas}${respaldo}")
file(RENAME "${SALIDA}.tmp" "${SALIDA}")
