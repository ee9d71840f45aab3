# Console modules: key-at-a-time console and spinner.  Each test case runs in
# a process of its own (gtest_discover_tests), so module state starts fresh.
add_executable(prueba-consola-io prueba_consola_io.cpp)
target_link_libraries(prueba-consola-io PRIVATE darvel_consola GTest::gtest_main)
gtest_discover_tests(prueba-consola-io DISCOVERY_TIMEOUT 30)

add_executable(prueba-animatxt prueba_animatxt.cpp)
target_link_libraries(prueba-animatxt PRIVATE darvel_consola GTest::gtest_main)
gtest_discover_tests(prueba-animatxt DISCOVERY_TIMEOUT 30)
