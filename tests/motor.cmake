# Service engine and engine-backed calls.  Every program here runs threads,
# so all of them also run under ThreadSanitizer (label hilos).  The engine is
# one per process: each program keeps to one board at a time and rebinds
# with a further dvm_motor_init when a test needs a new one.

# Through the shared library, against the simulated board.
add_executable(prueba-motor prueba_motor.cpp)
target_link_libraries(prueba-motor PRIVATE darvelh placa_sim GTest::gtest_main)
target_include_directories(prueba-motor PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)
# g++ 12 at -O3 warns wrongly about memcmp bounds inside std::sort of byte
# vectors (a known false positive of that release).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(prueba-motor PRIVATE -Wno-stringop-overread)
endif()

# Callers cancelled inside their calls, and children made by fork.
add_executable(prueba-motor-robustez prueba_motor_robustez.cpp)
target_link_libraries(prueba-motor-robustez PRIVATE darvelh placa_sim GTest::gtest_main)
target_include_directories(prueba-motor-robustez PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)

# A program that never starts the engine.
add_executable(prueba-motor-sin prueba_motor_sin.cpp)
target_link_libraries(prueba-motor-sin PRIVATE darvelh GTest::gtest_main)

# The engine's own hand-off, reached by building dv-motor.cpp into the test;
# it has the wire services of its own and no copy of the library.
add_executable(prueba-motor-interno
    prueba_motor_interno.cpp
    ${PROJECT_SOURCE_DIR}/src/libdarvel/dv-serial.cpp
    ${PROJECT_SOURCE_DIR}/src/libdarvel/dv-puertos.cpp
    ${PROJECT_SOURCE_DIR}/src/libdarvel/dv-intercambio.cpp
    ${PROJECT_SOURCE_DIR}/src/libdarvel/dv-transporte-terminal.cpp
    ${PROJECT_SOURCE_DIR}/src/libdarvel/dv-tramas.cpp)
target_include_directories(prueba-motor-interno PRIVATE
    ${PROJECT_SOURCE_DIR}/src/libdarvel ${PROJECT_BINARY_DIR}/include
    ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)
target_link_libraries(prueba-motor-interno PRIVATE placa_sim Threads::Threads GTest::gtest_main)

# A C program whose main returns while the engine and its callers still run,
# and the test that runs it.
add_executable(salida-motor salida/salida.c)
set_target_properties(salida-motor PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_link_libraries(salida-motor PRIVATE darvelh Threads::Threads)
add_executable(prueba-motor-salida prueba_motor_salida.cpp)
target_link_libraries(prueba-motor-salida PRIVATE placa_sim GTest::gtest_main)
target_compile_definitions(prueba-motor-salida PRIVATE
    SALIDA_MOTOR="$<TARGET_FILE:salida-motor>")
add_dependencies(prueba-motor-salida salida-motor)

foreach(p IN ITEMS prueba-motor prueba-motor-robustez prueba-motor-sin prueba-motor-interno prueba-motor-salida)
  gtest_discover_tests(${p} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS hilos TIMEOUT 120)
endforeach()
