# The Python package darvel, tested with pytest against the built library and
# the simulated board program, from the source tree (python/).  Plain build
# only: a sanitized library cannot be loaded into an interpreter that lacks
# the sanitizer's runtime.  One test per file, so that CTest runs them side by
# side; a file that collects no test makes pytest end with 5, a failure here.
if(DARVEL_PYTHON AND NOT DARVEL_SANITIZE)
  set(DARVEL_PYTHON_EXE /usr/bin/python3 CACHE FILEPATH
      "Interpreter that runs the tests of the Python package")
  execute_process(COMMAND ${DARVEL_PYTHON_EXE} -c "import pytest, venv"
      RESULT_VARIABLE DARVEL_SIN_PYTEST OUTPUT_QUIET ERROR_QUIET)
  if(NOT DARVEL_SIN_PYTEST EQUAL 0)
    message(FATAL_ERROR "${DARVEL_PYTHON_EXE} no tiene pytest y venv (Debian: python3-pytest "
        "python3-venv); instálelos o configure con -DDARVEL_PYTHON=OFF")
  endif()
  file(GLOB DARVEL_PRUEBAS_PY ${PROJECT_SOURCE_DIR}/python/tests/test_*.py)
  if(NOT DARVEL_PRUEBAS_PY)
    message(FATAL_ERROR "no hay pruebas en python/tests")
  endif()
  list(SORT DARVEL_PRUEBAS_PY)
  # The port record as C lays it out, for the check of Python's copy.
  add_executable(registro-puerto ${CMAKE_CURRENT_SOURCE_DIR}/apoyo/registro_puerto.c)
  target_link_libraries(registro-puerto PRIVATE darvelh)
  foreach(fichero IN LISTS DARVEL_PRUEBAS_PY)
    get_filename_component(nombre ${fichero} NAME_WE)
    string(REGEX REPLACE "^test_" "" nombre ${nombre})
    string(REPLACE "_" "-" nombre ${nombre})
    # -p no:darvel: a copy installed on the machine must not stand in for
    # the source tree's.
    add_test(NAME python-${nombre}
        COMMAND ${DARVEL_PYTHON_EXE} -m pytest -q -p no:cacheprovider -p no:darvel ${fichero}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/python)
    set_tests_properties(python-${nombre} PROPERTIES
        LABELS "sin-asan;python" TIMEOUT 300
        ENVIRONMENT "DARVEL_LIB=$<TARGET_FILE:darvelh>;DARVEL_REGISTRO_PUERTO=$<TARGET_FILE:registro-puerto>;DARVEL_SIM=$<TARGET_FILE:placa-simulada>;DARVEL_CONSTRUCCION=${PROJECT_BINARY_DIR};DARVEL_CMAKE=${CMAKE_COMMAND};PYTHONPATH=${PROJECT_SOURCE_DIR}/python;PYTHONPYCACHEPREFIX=${PROJECT_BINARY_DIR}/pycache")
  endforeach()
endif()
