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

# Preloaded into a server under test: writes to TCP sockets cut short.
add_library(envios_cortos MODULE ${CMAKE_CURRENT_SOURCE_DIR}/server/envios_cortos.c)
target_link_libraries(envios_cortos PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(envios_cortos PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/server)

set(ZODERE4_SERVER_TEST_ENV
  ZODERE4_SERVER=$<TARGET_FILE:zodere4-server>
  ZODERE4_LIB=$<TARGET_FILE:zodere4>
  ZODERE4_MODULO_PRUEBA=$<TARGET_FILE:modulo_prueba>
  ZODERE4_ENVIOS_CORTOS=$<TARGET_FILE:envios_cortos>
  ZODERE4_CLAVE=$<TARGET_FILE:zodere4-clave>
  ZODERE4_DEMO=${PROJECT_BINARY_DIR}/demo
  ZODERE4_FIXTURES=${ZODERE4_FIXTURES_DIR}
  PYTHONDONTWRITEBYTECODE=1)

# One CTest entry per test class of a file, so they run side by side:
# server.PREFIJO.CLASE (server.CLASE with an empty prefix).
function(pruebas_de_servidor archivo prefijo)
  foreach(grupo ${ARGN})
    set(nombre server.${prefijo}${grupo})
    add_test(NAME ${nombre}
             COMMAND ${Python3_EXECUTABLE} -m unittest -v ${archivo}.${grupo}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/server)
    set_tests_properties(${nombre} PROPERTIES
      ENVIRONMENT "${ZODERE4_SERVER_TEST_ENV}" TIMEOUT 240 LABELS server)
  endforeach()
endfunction()

pruebas_de_servidor(test_servidor "" Arranque Bytes Clientes Concurrencia Modulos Senales)
# Real CGI programs (git http-backend, Python's cgi module, Perl's CGI.pm, sh)
# behind the server.
pruebas_de_servidor(test_cgi_reales cgi_reales. Git Formularios ModoPorDefecto)
# The process model: workers, module processes, large files, memory, faults.
pruebas_de_servidor(test_procesos procesos. Simultaneos Cola ColaAbandonada SinCola Fallos Grandes Memoria Trazas Envio Registro
  ColaEnRedes ColaAbandonadaEnRedes SinColaEnRedes FallosEnRedes GrandesEnRedes TrazasEnRedes)
# The host's HTTP/1.1 request rules, chunked bodies, HEAD, conditional and
# range requests, answers that end after their head.
pruebas_de_servidor(test_reglas reglas. Reglas ReglasEnRedes Semantica SemanticaArchivoGrande Hermanos HermanosDesdeArchivo
                    SinCompresion SinCuerpo DesdeArchivo)
# Compression on the fly: codings, conditions, ranges, changed files, the
# cache's bound, CGI answers.
pruebas_de_servidor(test_compresion compresion. AlVuelo AlVueloDesdeArchivo AlVueloSinCache ProgramasSinCompresion)
# Start-up checks and hardening of the server, and zodere4-clave at a terminal.
pruebas_de_servidor(test_endurecer endurecer. Clave Chequeo Descriptores Limites Huerfanos Abusos CuerposEnMemoria ReparteMemoria
                    LimiteModulos)
# What the server says while it starts, the loops and workers it reckons from
# the CPUs it may use, and the user a root server serves as.
pruebas_de_servidor(test_arranque "" Silencio Procesadores Privilegios)
# The roads of static files: none leaves the document root, whatever the
# target's encoding; a program's local redirect to a large file is sent
# from the file.
pruebas_de_servidor(test_caminos caminos. SinSalirDeLaRaiz ConIndice TodoDesdeElAnfitrion ModoEstandar RedireccionLocal
                    RespuestasAjenas)
# SIGHUP reloads the settings, SIGUSR1 reopens the logs.
pruebas_de_servidor(test_recarga recarga. Recarga Registros)
# Persistent connections: pipelined requests, HTTP/1.0 keep-alive, limits,
# the answers that close, real clients reusing a connection.
pruebas_de_servidor(test_persistentes persistentes. Persistentes PersistentesEnRedes EnviosCortos EnviosCortosEnRedes NoPersistentes
                    AlLimite EventoDeUnaCerrada)
# HTTPS: a test CA made with openssl; curl, openssl s_client and Python's ssl.
pruebas_de_servidor(test_tls tls. Servicio Rechazos Hsts PersistentesTls RecargaTls ChequeoTls ServicioEnRedes RecargaTlsEnRedes)
# Operation: the PROXY header of a trusted balancer, the status endpoint,
# two instances behind HAProxy.
pruebas_de_servidor(test_operacion operacion. Proxy ProxyPersistente ChequeoDeOrigen Estado Balanceo)
pruebas_de_servidor(test_redes redes. Reparto CupoDeConexiones UnSoloLimite TablaDeDirecciones Limites CuerposAProcesos
                    CuerposAProcesosEnRedes RespuestasDeProcesos RespuestasDeProcesosEnRedes Caida
                    Senales)
# A CGI program of the server's own user gets no descriptor and no memory
# of any server process, with one loop and with several.
pruebas_de_servidor(test_aislamiento aislamiento. UnBucle VariosBucles)
# What a service manager and an operator get: notifications of NOTIFY_SOCKET,
# the access log's formats, the pid file, -t on folders that are not there.
pruebas_de_servidor(test_servicio servicio. Notificacion NotificacionEnRedes FormatoDelRegistro ArchivoPid CarpetasQueFaltan)
# HTTP/2: h2 by ALPN and h2c with prior knowledge against curl, nghttp,
# h2load and Python's h2; floods, bombs and bad fields in frames written by
# hand; GOAWAY on a stop, a reload and an idle connection.
pruebas_de_servidor(test_http2 http2. Caminos CaminosEstandar Redireccion Clientes SinHttp2 Ataques ColaCgi Parada)
