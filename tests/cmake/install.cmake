# The installed prefix and the Debian package, used as a new user would.
# A sanitized library cannot be linked by a plain cc, so plain builds only.
if(NOT ZODERE4_SANITIZE AND NOT ZODERE4_FUZZ AND TARGET zodere4-server)
  add_test(NAME install.prefix
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                   ${CMAKE_INSTALL_FULL_SYSCONFDIR})
  set_tests_properties(install.prefix PROPERTIES TIMEOUT 120 LABELS install)
endif()

# The Debian packages, built once from a copy of the source under the build
# tree, linted, installed into a throwaway root, used, removed and purged.
if(NOT ZODERE4_SANITIZE AND NOT ZODERE4_FUZZ AND TARGET zodere4-server)
  add_test(NAME install.debian
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/paquete_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(install.debian PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 LABELS install)
endif()
