# Browser test: headless Chromium against the demo site (tests/browser).
if(NOT TARGET zodere4-server)
  return()
endif()
find_program(NODE_EXECUTABLE node)
if(NOT NODE_EXECUTABLE)
  message(WARNING "node not found: the browser test is not registered")
  return()
endif()
add_test(NAME browser.demo
         COMMAND ${NODE_EXECUTABLE} prueba_navegador.js
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/browser)
set_tests_properties(browser.demo PROPERTIES
  ENVIRONMENT "ZODERE4_SERVER=$<TARGET_FILE:zodere4-server>;ZODERE4_LIB=$<TARGET_FILE:zodere4>;ZODERE4_CLAVE=$<TARGET_FILE:zodere4-clave>;ZODERE4_DEMO=${PROJECT_BINARY_DIR}/demo"
  SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS browser)
