# What `cmake --install` puts under a prefix: liborv.so with a versioned
# SONAME, its header, a pkg-config file and a CMake package (orvConfig.cmake
# with its version file and exported target orv::orv), and the Python package
# orv (the _orv extension, its generated stubs and py.typed).
#
# Both the pkg-config file and the CMake package find their prefix from where
# they were installed, so `cmake --install build --prefix DIR` gives a tree
# that works wherever DIR is.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Before 1.0 a minor release may change the interface, so the SONAME carries
# major and minor: liborv.so.0.37, a link to liborv.so.0.37.1.
set_target_properties(orv PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
# The header's directory as seen from the build tree only; installed
# consumers get the prefix's include directory (INCLUDES DESTINATION).
set_target_properties(orv PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>")

install(TARGETS orv EXPORT orvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT c
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/orv/orv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orv COMPONENT c)

set(ORV_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orv)
install(EXPORT orvTargets NAMESPACE orv:: DESTINATION ${ORV_CMAKE_PACKAGE_DIR} COMPONENT c)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/orvConfig.cmake.in
  ${CMAKE_BINARY_DIR}/install/orvConfig.cmake
  INSTALL_DESTINATION ${ORV_CMAKE_PACKAGE_DIR})
# Same rule as the SONAME: 0.37.x serves a consumer that asked for 0.37.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/orvConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/orvConfig.cmake ${CMAKE_BINARY_DIR}/install/orvConfigVersion.cmake
  DESTINATION ${ORV_CMAKE_PACKAGE_DIR} COMPONENT c)

# The prefix relative to the .pc file's own directory (pkg-config's
# ${pcfiledir}), so the file holds no absolute path.
set(ORV_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH ORV_PC_PREFIX_FROM_PCDIR "/${ORV_PKGCONFIG_DIR}" "/")
string(REGEX REPLACE "/$" "" ORV_PC_PREFIX_FROM_PCDIR "${ORV_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/orv.pc.in ${CMAKE_BINARY_DIR}/install/orv.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/orv.pc DESTINATION ${ORV_PKGCONFIG_DIR} COMPONENT c)

# The Python package, where Debian's interpreter looks for packages of a
# prefix (/usr/local/lib/python3.11/dist-packages for the default prefix).
if(ORV_BUILD_PYTHON)
  set(ORV_INSTALL_PYTHONDIR
    "${CMAKE_INSTALL_LIBDIR}/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages"
    CACHE STRING "Where the orv Python package is installed, relative to the prefix")
  install(TARGETS _orv LIBRARY DESTINATION ${ORV_INSTALL_PYTHONDIR}/orv COMPONENT python)
  file(GLOB _orv_py_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/orv/*.py)
  install(FILES ${_orv_py_files} DESTINATION ${ORV_INSTALL_PYTHONDIR}/orv COMPONENT python)
  if(ORV_PYTHON_STUBS)
    install(FILES ${CMAKE_BINARY_DIR}/python/orv/_orv.pyi ${CMAKE_BINARY_DIR}/python/orv/py.typed
      DESTINATION ${ORV_INSTALL_PYTHONDIR}/orv COMPONENT python)
  endif()
endif()
