# Console modules: key-at-a-time console and spinner.  Each test case runs in
# a process of its own (gtest_discover_tests), so module state starts fresh.
add_executable(prueba-consola-io prueba_consola_io.cpp)
target_link_libraries(prueba-consola-io PRIVATE darvel_consola GTest::gtest_main)
target_include_directories(prueba-consola-io PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)
gtest_discover_tests(prueba-consola-io DISCOVERY_TIMEOUT 30)

add_executable(prueba-animatxt prueba_animatxt.cpp)
target_link_libraries(prueba-animatxt PRIVATE darvel_consola GTest::gtest_main)
gtest_discover_tests(prueba-animatxt DISCOVERY_TIMEOUT 30)

# The client programs carry their own copy of the library: none needs
# libdarvelh, and the direct client holds no engine.
if(TARGET cliente-directo AND CMAKE_NM AND CMAKE_OBJDUMP)
  foreach(programa IN ITEMS cliente-directo cliente-mt-memoria cliente-mt-basico)
    foreach(copia IN ITEMS ${programa} ${programa}-sim)
      add_test(NAME ${copia}.SinLibdarvelh COMMAND ${CMAKE_OBJDUMP} -p $<TARGET_FILE:${copia}>)
      set_tests_properties(${copia}.SinLibdarvelh PROPERTIES
          PASS_REGULAR_EXPRESSION "NEEDED" FAIL_REGULAR_EXPRESSION "libdarvelh")
    endforeach()
  endforeach()
  foreach(copia IN ITEMS cliente-directo cliente-directo-sim)
    add_test(NAME ${copia}.SinMotor COMMAND ${CMAKE_NM} $<TARGET_FILE:${copia}>)
    set_tests_properties(${copia}.SinMotor PROPERTIES
        PASS_REGULAR_EXPRESSION "dv_tramas_init" FAIL_REGULAR_EXPRESSION "dvm_|pthread_create")
  endforeach()
endif()
