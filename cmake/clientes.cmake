# The console modules and the three console client programs.
#
# Each program is its own whole: it builds in its own copy of the library
# modules that it uses (the static darvel_modulos, of which the direct client
# takes only the serial line and the wire services, no engine) and does not
# link libdarvelh.  The programs read no command line, environment or file;
# the device is fixed when they are built.
#
# Every program is built twice:
#   cliente-directo, cliente-mt-memoria, cliente-mt-basico
#       open DARVEL_SERIAL_DEVICE (default /dev/ttyS0);
#   cliente-directo-sim, cliente-mt-memoria-sim, cliente-mt-basico-sim
#       open the fixed path ${CMAKE_BINARY_DIR}/sim/<program>.tty, for example
#       build/sim/cliente-mt-memoria.tty for cliente-mt-memoria-sim.  Whoever
#       runs such a copy first makes that path a link to the simulated board's
#       pseudo-terminal (placa-simulada --enlace PATH does that); the
#       end-to-end tests and scripts/demo.sh rely on these paths.

# Console modules: key-at-a-time console and spinner.
add_library(darvel_consola STATIC
    ${PROJECT_SOURCE_DIR}/src/consola_io.cpp
    ${PROJECT_SOURCE_DIR}/src/animatxt.cpp)
target_compile_options(darvel_consola PRIVATE ${DARVEL_OPCIONES_MODULOS})
target_include_directories(darvel_consola PUBLIC ${PROJECT_SOURCE_DIR}/src)

# What the clients share: printers, menu, start-up, key actions and the
# threaded flow.  Each program defines its cliente_variante.
add_library(darvel_clientes STATIC
    ${PROJECT_SOURCE_DIR}/src/cliente_comun.cpp
    ${PROJECT_SOURCE_DIR}/src/cliente_mt.cpp)
target_compile_options(darvel_clientes PRIVATE ${DARVEL_OPCIONES_MODULOS})
target_link_libraries(darvel_clientes PUBLIC darvel_consola darvel_modulos)

function(darvel_cliente programa)
  foreach(copia IN ITEMS real sim)
    if(copia STREQUAL "real")
      set(destino ${programa})
      set(dispositivo "${DARVEL_SERIAL_DEVICE}")
    else()
      set(destino ${programa}-sim)
      set(dispositivo "${CMAKE_BINARY_DIR}/sim/${programa}.tty")
    endif()
    add_executable(${destino} ${PROJECT_SOURCE_DIR}/src/${programa}.cpp)
    target_compile_options(${destino} PRIVATE ${DARVEL_OPCIONES_MODULOS})
    target_compile_definitions(${destino} PRIVATE
        "DARVEL_DISPOSITIVO=\"${dispositivo}\"")
    target_link_libraries(${destino} PRIVATE darvel_clientes)
  endforeach()
endfunction()

darvel_cliente(cliente-directo)
darvel_cliente(cliente-mt-memoria)
darvel_cliente(cliente-mt-basico)
