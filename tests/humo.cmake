# Smoke test of the simulated board and the wire services together.
add_executable(prueba-humo prueba_humo.cpp)
target_link_libraries(prueba-humo PRIVATE darvelh placa_sim GTest::gtest_main)
target_include_directories(prueba-humo PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)
gtest_discover_tests(prueba-humo DISCOVERY_TIMEOUT 30)
