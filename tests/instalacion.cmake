# The finished product: the built libdarvelh as users link it, and its
# installation used from C.  Both look at the plain build only (a sanitized
# library needs its runtime and carries the sanitizer's own initialisers).
if(NOT DARVEL_SANITIZE)
  add_test(NAME biblioteca-publica
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/instalacion/revisar_biblioteca.sh
              $<TARGET_FILE:darvelh>)
  add_test(NAME instalacion
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/instalacion/probar_instalacion.sh
              ${PROJECT_BINARY_DIR} ${CMAKE_INSTALL_LIBDIR} ${CMAKE_C_COMPILER}
              $<TARGET_FILE:placa-simulada>
              "$<$<BOOL:${DARVEL_PYTHON}>:${DARVEL_PYTHON_DIR}>")
  set_tests_properties(biblioteca-publica instalacion PROPERTIES
      LABELS sin-asan TIMEOUT 300)
endif()
