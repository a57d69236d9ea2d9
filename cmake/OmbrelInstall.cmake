# Install rules of the Ombrel library: the shared library, the public headers,
# the CMake package (Ombrel::Ombrel) and the pkg-config file, split into the
# components "runtime" (the versioned shared object) and "development"
# (headers, the unversioned link name, package files).
include(CMakePackageConfigHelpers)

set(OMBREL_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Ombrel"
    CACHE STRING "Where OmbrelConfig.cmake is installed, relative to the prefix")
set(OMBREL_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    CACHE STRING "Where ombrel.pc is installed, relative to the prefix")

install(
  TARGETS Ombrel
  EXPORT OmbrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

# <Ombrel/Ombrel.h> and what it includes; the NIMB header declares the public
# setter for the library's debug output.
install(FILES ${PROJECT_SOURCE_DIR}/code/Common/lib/Ombrel/Ombrel.h
              ${PROJECT_SOURCE_DIR}/code/Common/lib/Ombrel/OmbrelExport.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Ombrel COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/code/Common/lib/NIMB/NIMB.h
              ${PROJECT_SOURCE_DIR}/code/Common/lib/NIMB/NIMBExport.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/NIMB COMPONENT development)

install(EXPORT OmbrelTargets NAMESPACE Ombrel:: DESTINATION ${OMBREL_INSTALL_CMAKEDIR}
        COMPONENT development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/OmbrelConfig.cmake.in ${PROJECT_BINARY_DIR}/OmbrelConfig.cmake
  INSTALL_DESTINATION ${OMBREL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OmbrelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OmbrelConfig.cmake
              ${PROJECT_BINARY_DIR}/OmbrelConfigVersion.cmake
        DESTINATION ${OMBREL_INSTALL_CMAKEDIR} COMPONENT development)

# ombrel.pc finds its prefix from its own location, so the installed tree can
# be moved (a staged install, a package unpacked elsewhere) and still works.
# Absolute install directories are written as they are.
if(IS_ABSOLUTE "${OMBREL_INSTALL_PKGCONFIGDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}"
   OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(OMBREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(OMBREL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(OMBREL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH _ombrel_up "/${OMBREL_INSTALL_PKGCONFIGDIR}" "/")
  string(REGEX REPLACE "/$" "" _ombrel_up "${_ombrel_up}")
  set(OMBREL_PC_PREFIX "\${pcfiledir}/${_ombrel_up}")
  set(OMBREL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(OMBREL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  unset(_ombrel_up)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ombrel.pc.in ${PROJECT_BINARY_DIR}/ombrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ombrel.pc DESTINATION ${OMBREL_INSTALL_PKGCONFIGDIR}
        COMPONENT development)
