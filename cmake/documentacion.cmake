# `docs`: the reference of the public headers, made by Doxygen when it is
# installed, in <build>/docs/html (open index.html).  Doxygen's warnings are
# shown, and any warning fails the target.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(DARVEL_DOCS_SALIDA ${PROJECT_BINARY_DIR}/docs)
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${DARVEL_DOCS_SALIDA}/Doxyfile @ONLY)
  add_custom_target(docs
      COMMAND ${DOXYGEN_EXECUTABLE} ${DARVEL_DOCS_SALIDA}/Doxyfile
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      COMMENT "Doxygen: ${DARVEL_DOCS_SALIDA}/html/index.html"
      VERBATIM)
else()
  add_custom_target(docs
      COMMAND ${CMAKE_COMMAND} -E echo "docs: Doxygen is not installed (Debian: doxygen)"
      COMMAND ${CMAKE_COMMAND} -E false
      VERBATIM)
endif()
