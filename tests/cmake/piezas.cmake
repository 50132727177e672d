# Unit tests of the host's small pieces, built from their own sources:
# what the connection loops share.
if(NOT TARGET zodere4-server)
  return()
endif()
find_package(Threads REQUIRED)
add_executable(test_compartida ${CMAKE_CURRENT_SOURCE_DIR}/piezas/test_compartida.cpp
                               ${PROJECT_SOURCE_DIR}/server/compartida.cpp)
target_include_directories(test_compartida PRIVATE ${PROJECT_SOURCE_DIR}/server)
target_link_libraries(test_compartida PRIVATE GTest::gtest_main Threads::Threads)
gtest_discover_tests(test_compartida DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${ZODERE4_TEST_ENV})
