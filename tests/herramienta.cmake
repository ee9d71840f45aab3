# The command-line tool darvel: its file formats alone and against srec_cat
# (package srecord), and the program end to end against the simulated board
# in the test's process, with hexdump (bsdextrautils) as the oracle of its
# hex dump.  The tool runs a thread per device, so its end-to-end tests also
# run under ThreadSanitizer (label hilos).  The device tests run darvel-sim,
# whose default device is the fixed link build/sim/darvel.tty: they hold a
# resource lock on it.
find_package(nlohmann_json 3 REQUIRED)

add_library(darvel_prueba_ejecutar STATIC ${CMAKE_CURRENT_SOURCE_DIR}/herramienta/ejecutar.cpp)
target_include_directories(darvel_prueba_ejecutar PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/herramienta)

add_executable(prueba-registros prueba_registros.cpp)
target_link_libraries(prueba-registros PRIVATE darvel_registros darvel_prueba_ejecutar GTest::gtest_main)
gtest_discover_tests(prueba-registros DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES)

add_executable(prueba-herramienta herramienta/prueba_herramienta.cpp)
target_compile_definitions(prueba-herramienta PRIVATE
    "DARVEL_PROGRAMA=\"$<TARGET_FILE:darvel>\"")
target_link_libraries(prueba-herramienta PRIVATE
    darvel_prueba_ejecutar placa_sim nlohmann_json::nlohmann_json GTest::gtest_main)
# The protocol's description: every service has its command.
target_include_directories(prueba-herramienta PRIVATE ${PROJECT_SOURCE_DIR}/src/libdarvel)
add_dependencies(prueba-herramienta darvel)
gtest_discover_tests(prueba-herramienta DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 120 LABELS hilos)

add_executable(prueba-herramienta-dispositivo herramienta/prueba_dispositivo.cpp)
target_compile_definitions(prueba-herramienta-dispositivo PRIVATE
    "DARVEL_SIM_PROGRAMA=\"$<TARGET_FILE:darvel-sim>\""
    "DARVEL_SIM_DISPOSITIVO=\"${CMAKE_BINARY_DIR}/sim/darvel.tty\"")
target_link_libraries(prueba-herramienta-dispositivo PRIVATE
    darvel_prueba_ejecutar placa_sim GTest::gtest_main)
add_dependencies(prueba-herramienta-dispositivo darvel-sim)
gtest_discover_tests(prueba-herramienta-dispositivo DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
    PROPERTIES RESOURCE_LOCK darvel.tty)

# The table of commands against the files of ordenes/ and the help.
add_executable(prueba-ordenes herramienta/prueba_ordenes.cpp)
target_compile_definitions(prueba-ordenes PRIVATE
    "DARVEL_PROGRAMA=\"$<TARGET_FILE:darvel>\""
    "DARVEL_FUENTES_ORDENES=\"${CMAKE_SOURCE_DIR}/src/herramienta/ordenes\"")
target_link_libraries(prueba-ordenes PRIVATE darvel_ordenes darvel_prueba_ejecutar GTest::gtest_main)
add_dependencies(prueba-ordenes darvel)
gtest_discover_tests(prueba-ordenes DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES)

# Through ser2net and socat on 127.0.0.1 (skipped where they are missing).
add_executable(prueba-herramienta-red herramienta/prueba_red.cpp)
target_compile_definitions(prueba-herramienta-red PRIVATE
    "DARVEL_PROGRAMA=\"$<TARGET_FILE:darvel>\"")
target_link_libraries(prueba-herramienta-red PRIVATE
    darvel_prueba_ejecutar placa_sim GTest::gtest_main)
target_include_directories(prueba-herramienta-red PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)
add_dependencies(prueba-herramienta-red darvel)
gtest_discover_tests(prueba-herramienta-red DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# The port listing, probe, selectors and latency timer on a fake sysfs and
# /dev (arbol_puertos.json, shared with the Python suite).
add_executable(prueba-puertos herramienta/prueba_puertos.cpp)
target_compile_definitions(prueba-puertos PRIVATE
    "DARVEL_DATOS_PUERTOS=\"${CMAKE_CURRENT_SOURCE_DIR}/herramienta\""
    "DARVEL_PROGRAMA=\"$<TARGET_FILE:darvel>\"")
target_link_libraries(prueba-puertos PRIVATE
    darvel_herramienta darvel_prueba_ejecutar placa_sim nlohmann_json::nlohmann_json GTest::gtest_main)
add_dependencies(prueba-puertos darvel)
gtest_discover_tests(prueba-puertos DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 60)

# The board server `darvel serve` and its client darvel:// on 127.0.0.1,
# with a delaying proxy of the test's own (apoyo/retraso.h) and ser2net as a
# peer that is not a board server (where it is installed).
add_executable(prueba-servidor herramienta/prueba_servidor.cpp)
target_compile_definitions(prueba-servidor PRIVATE
    "DARVEL_PROGRAMA=\"$<TARGET_FILE:darvel>\"")
target_include_directories(prueba-servidor PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)
target_link_libraries(prueba-servidor PRIVATE
    darvelh darvel_prueba_ejecutar placa_sim GTest::gtest_main)
add_dependencies(prueba-servidor darvel)
gtest_discover_tests(prueba-servidor DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 LABELS hilos)
