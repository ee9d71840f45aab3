# Serial line, wire services and identification names, against the simulated
# board on a pseudo-terminal.
foreach(area IN ITEMS serial tramas nombres)
  add_executable(prueba-${area} prueba_${area}.cpp)
  target_link_libraries(prueba-${area} PRIVATE darvelh placa_sim GTest::gtest_main)
  target_include_directories(prueba-${area} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)
  gtest_discover_tests(prueba-${area} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endforeach()
