# Lines as objects: several boards in one process, shared lines, a board
# over TCP (through ser2net when it is installed).  Every program here runs
# threads, so they also run under ThreadSanitizer (label hilos).
add_executable(prueba-linea prueba_linea.cpp)
target_link_libraries(prueba-linea PRIVATE darvelh placa_sim darvel_prueba_ejecutar GTest::gtest_main)
target_include_directories(prueba-linea PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)
gtest_discover_tests(prueba-linea DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 LABELS hilos)

# The low-latency flag of a serial driver, brought about by an `ioctl` of the
# test's own in front of the C library's.
add_executable(prueba-latencia prueba_latencia.cpp)
target_link_libraries(prueba-latencia PRIVATE darvelh placa_sim GTest::gtest_main)
target_include_directories(prueba-latencia PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)
gtest_discover_tests(prueba-latencia DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# The control lines (DTR, RTS, HUPCL) of a local line, the tool's reset
# sequence and a board that restarts on DTR, through an `ioctl` of the
# test's own.
add_executable(prueba-control prueba_control.cpp)
target_link_libraries(prueba-control PRIVATE darvelh darvel_herramienta placa_sim GTest::gtest_main)
gtest_discover_tests(prueba-control DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 LABELS hilos)

# Who holds a line: the system's serial programs (ser2net, minicom, picocom,
# tio; each case is skipped where its program is missing) and UUCP lock
# files.  The library's modules are built in, for the lock folder of a
# test's own.
add_executable(prueba-titulares prueba_titulares.cpp)
target_link_libraries(prueba-titulares PRIVATE darvel_modulos placa_sim darvel_prueba_ejecutar
    GTest::gtest_main)
target_include_directories(prueba-titulares PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)
gtest_discover_tests(prueba-titulares DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# Lines over telnet with the COM-PORT-OPTION: through ser2net's
# telnet(rfc2217) accepter (skipped where it is missing) and a scripted
# server of the test's own on 127.0.0.1.
add_executable(prueba-rfc2217 prueba_rfc2217.cpp)
target_link_libraries(prueba-rfc2217 PRIVATE darvelh placa_sim darvel_prueba_ejecutar GTest::gtest_main)
target_include_directories(prueba-rfc2217 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)
gtest_discover_tests(prueba-rfc2217 DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 LABELS hilos)

# Faults of a raw TCP line, some brought about by a `read` and name lookups
# of the test's own in front of the C library's.
add_executable(prueba-tcp-fallos prueba_tcp_fallos.cpp)
target_link_libraries(prueba-tcp-fallos PRIVATE darvelh ${CMAKE_DL_LIBS} GTest::gtest_main)
target_include_directories(prueba-tcp-fallos PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/apoyo)
gtest_discover_tests(prueba-tcp-fallos DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 LABELS hilos)
