# What `cmake --install` puts into the prefix; debian/ splits the install at
# the prefix /usr into the Debian packages.
#
#   sbin/zodere4-server  bin/zodere4-clave
#   lib*/libzodere4.so*  lib*/pkgconfig/zodere4.pc  include/zodere4/util.h
#   share/man/man{1,3,5,8}/  share/doc/zodere4/  share/zodere4/www/
#   <sysconfdir>/zodere4/  <sysconfdir>/logrotate.d/zodere4  <unit dir>/zodere4.service
#
# Paths written into installed files (the unit, the example settings, the man
# pages) are those of the configure-time prefix; the pkg-config file alone is
# relocatable.

set(ZODERE4_DIST ${PROJECT_SOURCE_DIR}/dist)
set(ZODERE4_GENERADO ${PROJECT_BINARY_DIR}/dist)

# A system prefix has its settings in /etc (GNUInstallDirs says so); any other
# prefix keeps them inside itself, wherever `--prefix` moves it at install time.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}" OR
   NOT CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}")
  set(ZODERE4_DESTINO_AJUSTES ${CMAKE_INSTALL_FULL_SYSCONFDIR})
else()
  set(ZODERE4_DESTINO_AJUSTES ${CMAKE_INSTALL_SYSCONFDIR})
endif()

# systemd looks for package units in its own folder; a private prefix keeps
# the unit inside itself.
set(ZODERE4_DIR_UNIDADES "" CACHE STRING "Folder for zodere4.service (default: systemd's for /usr, else lib/systemd/system)")
if(NOT ZODERE4_DIR_UNIDADES)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    find_package(PkgConfig QUIET)
    if(PkgConfig_FOUND)
      pkg_get_variable(ZODERE4_DIR_UNIDADES systemd systemdsystemunitdir)
    endif()
    if(NOT ZODERE4_DIR_UNIDADES)
      set(ZODERE4_DIR_UNIDADES /lib/systemd/system)
    endif()
  else()
    set(ZODERE4_DIR_UNIDADES lib/systemd/system)
  endif()
endif()

set(ZODERE4_AJUSTES_INSTALADOS ${CMAKE_INSTALL_FULL_SYSCONFDIR}/zodere4/zodere4.conf)
set(ZODERE4_SITIO_INSTALADO ${CMAKE_INSTALL_FULL_DATADIR}/zodere4/www)
set(ZODERE4_LOGS /var/log/zodere4)
set(ZODERE4_PID /run/zodere4/zodere4.pid)

# The library: soname links come with the target.
install(TARGETS zodere4 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# A header called util.h straight in include/ would collide with others.
install(FILES include/util.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zodere4)

# The pkg-config file finds its prefix from its own folder.
file(RELATIVE_PATH ZODERE4_PC_A_PREFIJO ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" ZODERE4_PC_A_PREFIJO "${ZODERE4_PC_A_PREFIJO}")
configure_file(zodere4.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zodere4.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zodere4.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TARGET zodere4-server)
  install(TARGETS zodere4-server RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  # Outside /usr the installed server finds its library beside itself, so a
  # private prefix works without ldconfig or LD_LIBRARY_PATH.
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    file(RELATIVE_PATH sbin_a_lib ${CMAKE_INSTALL_FULL_SBINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(zodere4-server PROPERTIES INSTALL_RPATH "$ORIGIN/${sbin_a_lib}")
  endif()
endif()

# Files that carry installed paths.
configure_file(${ZODERE4_DIST}/zodere4.conf.in ${ZODERE4_GENERADO}/zodere4.conf @ONLY)
configure_file(${ZODERE4_DIST}/zodere4.service.in ${ZODERE4_GENERADO}/zodere4.service @ONLY)
configure_file(${ZODERE4_DIST}/zodere4.logrotate.in ${ZODERE4_GENERADO}/zodere4.logrotate @ONLY)

# The example site the example settings serve: two pages and a shell CGI program.
configure_file(${ZODERE4_DIST}/www/index.html ${ZODERE4_GENERADO}/www/index.html @ONLY)
install(FILES ${ZODERE4_GENERADO}/www/index.html ${ZODERE4_DIST}/www/noesta.html
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zodere4/www)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/demo/www/cgi-bin/hora.cgi
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zodere4/www/cgi-bin)

# Settings: a reference copy in the documentation, and a working copy that
# is never overwritten once there (the administrator's edits win).
set(ZODERE4_DOC ${CMAKE_INSTALL_DOCDIR})
install(FILES ${ZODERE4_GENERADO}/zodere4.conf ${PROJECT_BINARY_DIR}/demo/mime.tab
              ${ZODERE4_DIST}/haproxy.cfg DESTINATION ${ZODERE4_DOC})
install(CODE "
  set(destino \"${ZODERE4_DESTINO_AJUSTES}/zodere4\")
  if(NOT IS_ABSOLUTE \"\${destino}\")
    set(destino \"\${CMAKE_INSTALL_PREFIX}/\${destino}\")
  endif()
  foreach(par \"${ZODERE4_GENERADO}/zodere4.conf\" \"${PROJECT_BINARY_DIR}/demo/mime.tab\")
    get_filename_component(nombre \"\${par}\" NAME)
    if(EXISTS \"\$ENV{DESTDIR}\${destino}/\${nombre}\")
      message(STATUS \"Kept: \$ENV{DESTDIR}\${destino}/\${nombre}\")
    else()
      file(INSTALL DESTINATION \"\${destino}\" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
           FILES \"\${par}\")
    endif()
  endforeach()
")
install(FILES ${ZODERE4_GENERADO}/zodere4.logrotate DESTINATION ${ZODERE4_DESTINO_AJUSTES}/logrotate.d
        RENAME zodere4)
install(FILES ${ZODERE4_GENERADO}/zodere4.service DESTINATION ${ZODERE4_DIR_UNIDADES})

# Man pages, compressed as Debian ships them.
find_program(GZIP_EJECUTABLE gzip REQUIRED)
set(ZODERE4_MANUALES zodere4-server.8 zodere4-clave.1 zodere4.conf.5 zodere4.3)
set(manuales_gz)
foreach(pagina ${ZODERE4_MANUALES})
  configure_file(${PROJECT_SOURCE_DIR}/man/${pagina}.in ${ZODERE4_GENERADO}/man/${pagina} @ONLY)
  string(REGEX MATCH "[0-9]$" seccion ${pagina})
  add_custom_command(
    OUTPUT ${ZODERE4_GENERADO}/man/${pagina}.gz
    COMMAND ${GZIP_EJECUTABLE} -9nkf ${ZODERE4_GENERADO}/man/${pagina}
    DEPENDS ${ZODERE4_GENERADO}/man/${pagina}
    COMMENT "Compressing ${pagina}")
  list(APPEND manuales_gz ${ZODERE4_GENERADO}/man/${pagina}.gz)
  install(FILES ${ZODERE4_GENERADO}/man/${pagina}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${seccion})
endforeach()
add_custom_command(
  OUTPUT ${ZODERE4_GENERADO}/changelog.gz
  COMMAND ${GZIP_EJECUTABLE} -9nc ${PROJECT_SOURCE_DIR}/debian/changelog > ${ZODERE4_GENERADO}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/debian/changelog)
add_custom_target(zodere4_documentos ALL DEPENDS ${manuales_gz} ${ZODERE4_GENERADO}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright ${ZODERE4_GENERADO}/changelog.gz DESTINATION ${ZODERE4_DOC})
