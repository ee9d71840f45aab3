# Installation of libdarvelh: the shared library with its SONAME links, the
# public headers under include/darvel/, a pkg-config file and a CMake package
# (find_package(darvelh) gives the imported target darvelh::darvelh).
include(CMakePackageConfigHelpers)

set(DARVEL_DIR_CMAKE ${CMAKE_INSTALL_LIBDIR}/cmake/darvelh)

install(TARGETS darvelh EXPORT darvelhTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${DARVEL_CABECERAS_PUBLICAS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/darvel)

install(EXPORT darvelhTargets
    NAMESPACE darvelh::
    DESTINATION ${DARVEL_DIR_CMAKE})
configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/darvelhConfig.cmake.in
    ${PROJECT_BINARY_DIR}/darvelhConfig.cmake
    INSTALL_DESTINATION ${DARVEL_DIR_CMAKE})
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/darvelhConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/darvelhConfig.cmake
    ${PROJECT_BINARY_DIR}/darvelhConfigVersion.cmake
    DESTINATION ${DARVEL_DIR_CMAKE})

# The pkg-config file names the prefix that the installation really uses
# (also `cmake --install --prefix P`), so it is written at install time.
# The library links the thread library itself; only static users need it.
set(DARVEL_PC_PLANTILLA ${CMAKE_CURRENT_LIST_DIR}/darvelh.pc.in)
set(DARVEL_PC_GENERADO ${PROJECT_BINARY_DIR}/instalar/darvelh.pc)
install(CODE "
  set(DARVEL_VERSION \"${PROJECT_VERSION}\")
  set(DARVEL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(DARVEL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  if(IS_ABSOLUTE \"\${DARVEL_LIBDIR}\")
    set(DARVEL_PC_LIBDIR \"\${DARVEL_LIBDIR}\")
  else()
    set(DARVEL_PC_LIBDIR \"\\\${prefix}/\${DARVEL_LIBDIR}\")
  endif()
  if(IS_ABSOLUTE \"\${DARVEL_INCLUDEDIR}\")
    set(DARVEL_PC_INCLUDEDIR \"\${DARVEL_INCLUDEDIR}\")
  else()
    set(DARVEL_PC_INCLUDEDIR \"\\\${prefix}/\${DARVEL_INCLUDEDIR}\")
  endif()
  set(DARVEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${DARVEL_PC_PLANTILLA}\" \"${DARVEL_PC_GENERADO}\" @ONLY)
")
install(FILES ${DARVEL_PC_GENERADO} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The udev rule that sets the FTDI latency timer to 1 ms, a component of its
# own (cmake --install build --component udev), left out of a plain install:
# rules belong to the system's udev folder, which a user's prefix is not.
set(DARVEL_UDEV_DIR "lib/udev/rules.d" CACHE STRING
    "Folder, under the prefix or absolute, that receives the udev rule (component udev)")
install(FILES ${PROJECT_SOURCE_DIR}/contrib/udev/99-darvel-ftdi-latencia.rules
    DESTINATION ${DARVEL_UDEV_DIR} COMPONENT udev EXCLUDE_FROM_ALL)
