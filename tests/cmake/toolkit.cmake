# test_login runs zodere4-clave from the build tree.
if(TARGET zodere4-clave AND TARGET test_login)
  add_dependencies(test_login zodere4-clave)
endif()
