# The finished product: the built libdarvelh as users link it, and its
# installation used from C; and the scripts around them.  Both look at the plain build only (a sanitized
# library needs its runtime and carries the sanitizer's own initialisers).
if(NOT DARVEL_SANITIZE)
  add_test(NAME biblioteca-publica
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/instalacion/revisar_biblioteca.sh
              $<TARGET_FILE:darvelh> ${DARVEL_CABECERAS_PUBLICAS})
  # The check itself, on a library that breaks it with a long list.
  add_test(NAME biblioteca-publica-datos
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/instalacion/exporta_datos.sh
              ${CMAKE_CURRENT_SOURCE_DIR}/instalacion/revisar_biblioteca.sh
              ${CMAKE_C_COMPILER})
  set(DARVEL_PRUEBA_INSTALACION
      ${CMAKE_CURRENT_SOURCE_DIR}/instalacion/probar_instalacion.sh
      ${PROJECT_BINARY_DIR} ${CMAKE_INSTALL_LIBDIR} ${CMAKE_C_COMPILER}
      "$<$<BOOL:${DARVEL_PYTHON}>:${DARVEL_PYTHON_DIR}>")
  add_test(NAME instalacion COMMAND ${DARVEL_PRUEBA_INSTALACION})
  # The same with an ldd whose output goes on after the library's line.
  add_test(NAME instalacion-ldd-largo
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/instalacion/con_ldd_largo.sh
              ${DARVEL_PRUEBA_INSTALACION})
  # The scripts: the dependency installer on a made-up machine, and the
  # repository's own files that the build and CI may not do without.
  add_test(NAME instalar-dependencias
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/instalacion/probar_dependencias.sh
              ${PROJECT_SOURCE_DIR}/scripts/instalar-dependencias.sh)
  add_test(NAME ficheros-necesarios
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/instalacion/probar_guardas.sh ${PROJECT_SOURCE_DIR})
  set_tests_properties(biblioteca-publica biblioteca-publica-datos instalacion
      instalacion-ldd-largo instalar-dependencias ficheros-necesarios PROPERTIES
      LABELS sin-asan TIMEOUT 300)
  # Both install from the one build folder, which the install writes to.
  set_tests_properties(instalacion instalacion-ldd-largo PROPERTIES RESOURCE_LOCK instalar)
endif()
