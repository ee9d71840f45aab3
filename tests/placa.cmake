# The simulated board: its link, options and pacing; a board without a record.
add_executable(prueba-placa prueba_placa.cpp)
target_link_libraries(prueba-placa PRIVATE darvelh placa_sim GTest::gtest_main)
target_include_directories(prueba-placa PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)
target_compile_definitions(prueba-placa PRIVATE PLACA_SIMULADA="$<TARGET_FILE:placa-simulada>")
add_dependencies(prueba-placa placa-simulada)
gtest_discover_tests(prueba-placa DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
