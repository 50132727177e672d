# Black-box tests of zodere4-server: Python's unittest against the real
# program, one CTest entry per test class so they run side by side.
if(NOT TARGET zodere4-server)
  return()
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# An application module for the dispatch and shutdown tests.
add_library(modulo_prueba MODULE ${CMAKE_CURRENT_SOURCE_DIR}/server/modulo_prueba.c)
target_link_libraries(modulo_prueba PRIVATE zodere4)
set_target_properties(modulo_prueba PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/server)

set(ZODERE4_SERVER_TEST_ENV
  ZODERE4_SERVER=$<TARGET_FILE:zodere4-server>
  ZODERE4_LIB=$<TARGET_FILE:zodere4>
  ZODERE4_MODULO_PRUEBA=$<TARGET_FILE:modulo_prueba>
  ZODERE4_CLAVE=$<TARGET_FILE:zodere4-clave>
  ZODERE4_DEMO=${PROJECT_BINARY_DIR}/demo
  ZODERE4_FIXTURES=${ZODERE4_FIXTURES_DIR}
  PYTHONDONTWRITEBYTECODE=1)

foreach(grupo Arranque Bytes Clientes Concurrencia Modulos Senales)
  add_test(NAME server.${grupo}
           COMMAND ${Python3_EXECUTABLE} -m unittest -v test_servidor.${grupo}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/server)
  set_tests_properties(server.${grupo} PROPERTIES
    ENVIRONMENT "${ZODERE4_SERVER_TEST_ENV}" TIMEOUT 240 LABELS server)
endforeach()

# Real CGI programs (git http-backend, Python's cgi module, Perl's CGI.pm, sh)
# behind the server.
foreach(grupo Git Formularios ModoPorDefecto)
  add_test(NAME server.cgi_reales.${grupo}
           COMMAND ${Python3_EXECUTABLE} -m unittest -v test_cgi_reales.${grupo}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/server)
  set_tests_properties(server.cgi_reales.${grupo} PROPERTIES
    ENVIRONMENT "${ZODERE4_SERVER_TEST_ENV}" TIMEOUT 240 LABELS server)
endforeach()

# The process model: workers, module processes, large files, memory, faults.
foreach(grupo Simultaneos Cola SinCola Fallos Grandes Memoria Trazas Envio Registro)
  add_test(NAME server.procesos.${grupo}
           COMMAND ${Python3_EXECUTABLE} -m unittest -v test_procesos.${grupo}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/server)
  set_tests_properties(server.procesos.${grupo} PROPERTIES
    ENVIRONMENT "${ZODERE4_SERVER_TEST_ENV}" TIMEOUT 240 LABELS server)
endforeach()

# The host's HTTP/1.1 request rules, chunked bodies, HEAD, conditional and
# range requests, in a file of their own.
foreach(grupo Reglas Semantica SemanticaArchivoGrande)
  add_test(NAME server.reglas.${grupo}
           COMMAND ${Python3_EXECUTABLE} -m unittest -v test_reglas.${grupo}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/server)
  set_tests_properties(server.reglas.${grupo} PROPERTIES
    ENVIRONMENT "${ZODERE4_SERVER_TEST_ENV}" TIMEOUT 240 LABELS server)
endforeach()

# Start-up checks and hardening of the server, and zodere4-clave at a terminal.
foreach(grupo Clave Chequeo Descriptores Limites Huerfanos Abusos CuerposEnMemoria LimiteModulos)
  add_test(NAME server.endurecer.${grupo}
           COMMAND ${Python3_EXECUTABLE} -m unittest -v test_endurecer.${grupo}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/server)
  set_tests_properties(server.endurecer.${grupo} PROPERTIES
    ENVIRONMENT "${ZODERE4_SERVER_TEST_ENV}" TIMEOUT 240 LABELS server)
endforeach()

# What the server says while it starts.
add_test(NAME server.Silencio
         COMMAND ${Python3_EXECUTABLE} -m unittest -v test_arranque.Silencio
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/server)
set_tests_properties(server.Silencio PROPERTIES
  ENVIRONMENT "${ZODERE4_SERVER_TEST_ENV}" TIMEOUT 120 LABELS server)

# The user a server started as root serves as.
add_test(NAME server.Privilegios
         COMMAND ${Python3_EXECUTABLE} -m unittest -v test_arranque.Privilegios
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/server)
set_tests_properties(server.Privilegios PROPERTIES
  ENVIRONMENT "${ZODERE4_SERVER_TEST_ENV}" TIMEOUT 120 LABELS server)

# SIGHUP reloads the settings, SIGUSR1 reopens the logs.
foreach(grupo Recarga Registros)
  add_test(NAME server.recarga.${grupo}
           COMMAND ${Python3_EXECUTABLE} -m unittest -v test_recarga.${grupo}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/server)
  set_tests_properties(server.recarga.${grupo} PROPERTIES
    ENVIRONMENT "${ZODERE4_SERVER_TEST_ENV}" TIMEOUT 120 LABELS server)
endforeach()
