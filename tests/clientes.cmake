# End-to-end tests of the three client programs: each program runs with its
# console on a pseudo-terminal driven by the test and a simulated board linked
# at the program's fixed device path (build/sim/<program>.tty).
#
# One test program per client; its tests are named after the client
# (ctest -R '^cliente-').  The tests of a client share its device path,
# so they hold a resource lock named after it and never run at the same time.
# The threaded clients' tests also run under ThreadSanitizer (label hilos).
foreach(cliente IN ITEMS cliente-directo cliente-mt-memoria cliente-mt-basico)
  if(NOT TARGET ${cliente}-sim)
    continue()
  endif()
  set(prueba prueba-e2e-${cliente})
  add_executable(${prueba}
      ${CMAKE_CURRENT_SOURCE_DIR}/e2e/consola.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/e2e/prueba_clientes.cpp)
  target_compile_definitions(${prueba} PRIVATE
      "E2E_CLIENTE=\"${cliente}\""
      "E2E_PROGRAMA=\"$<TARGET_FILE:${cliente}-sim>\""
      "E2E_DISPOSITIVO=\"${CMAKE_BINARY_DIR}/sim/${cliente}.tty\"")
  target_link_libraries(${prueba} PRIVATE placa_sim GTest::gtest_main)
  # servicios.h reads the protocol's description beside the library's headers.
  target_include_directories(${prueba} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo
      ${PROJECT_SOURCE_DIR}/src/libdarvel)
  add_dependencies(${prueba} ${cliente}-sim)
  if(cliente STREQUAL "cliente-directo")
    set(propiedades)
  else()
    set(propiedades LABELS hilos)
  endif()
  gtest_discover_tests(${prueba}
      TEST_PREFIX "${cliente}."
      DISCOVERY_TIMEOUT 30
      NO_PRETTY_VALUES
      PROPERTIES RESOURCE_LOCK "${cliente}.tty" TIMEOUT 180 ${propiedades})
endforeach()
