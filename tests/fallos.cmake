# Fault injection: hang-ups, signals, garbage, stale answers and closed
# descriptors, against the wire services and through the engine, in one
# program with its own main (it routes signals to the engine thread).
add_executable(prueba-fallos prueba_fallos.cpp)
target_link_libraries(prueba-fallos PRIVATE darvelh placa_sim GTest::gtest)
target_include_directories(prueba-fallos PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)
set(DARVEL_FALLOS_ENTORNO "")
if(DARVEL_SANITIZE MATCHES "thread")
  # One test closes the engine's descriptor under it on purpose.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/fallos-tsan.supp
       "race:cerrar_con_el_motor_en_marcha\n")
  set(DARVEL_FALLOS_ENTORNO
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_BINARY_DIR}/fallos-tsan.supp")
endif()
# The cases through the engine run threads, and also under ThreadSanitizer
# (label hilos); the direct ones do not.
gtest_discover_tests(prueba-fallos DISCOVERY_TIMEOUT 30 TEST_FILTER "*Motor*"
    PROPERTIES LABELS hilos TIMEOUT 120 ENVIRONMENT "${DARVEL_FALLOS_ENTORNO}")
gtest_discover_tests(prueba-fallos DISCOVERY_TIMEOUT 30 TEST_FILTER "-*Motor*"
    PROPERTIES TIMEOUT 120)

# The soak program lives in a folder of its own.
add_subdirectory(${PROJECT_SOURCE_DIR}/soak ${CMAKE_BINARY_DIR}/soak)

# A read of the answer interrupted by a signal, brought about by a `read` of
# the test's own in front of the C library's.
add_executable(prueba-lectura-interrumpida prueba_lectura_interrumpida.cpp)
target_link_libraries(prueba-lectura-interrumpida PRIVATE darvelh placa_sim GTest::gtest_main)
target_include_directories(prueba-lectura-interrumpida PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)
gtest_discover_tests(prueba-lectura-interrumpida DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
