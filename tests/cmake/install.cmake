# The installed library, header and pkg-config file serve a C program.
# A sanitized library cannot be linked by a plain cc, so plain builds only.
if(NOT ZODERE4_SANITIZE)
  add_test(NAME install_pkg_config
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
endif()
