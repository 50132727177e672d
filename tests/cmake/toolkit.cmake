# test_login runs zodere4-clave from the build tree, and checks the hash
# method it writes against the login module's (src/app4/cuentas.h).
if(TARGET zodere4-clave AND TARGET test_login)
  add_dependencies(test_login zodere4-clave)
  target_include_directories(test_login PRIVATE ${PROJECT_SOURCE_DIR}/src)
endif()
