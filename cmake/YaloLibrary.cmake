# libyalo: the units' objects with the C interface of include/yalo/, as a
# shared library that exports only that interface and as a static one, and
# the files that let other builds find them (a CMake package, pkg-config).

# The header's version is the project's: one number for the soname, the
# CMake package, yalo.pc and yalo_version().
file(STRINGS ${PROJECT_SOURCE_DIR}/include/yalo/yalo.h yalo_version_lines
     REGEX "^#define YALO_VERSION_(MAJOR|MINOR|PATCH) ")
set(yalo_header_version "")
foreach(part MAJOR MINOR PATCH)
  foreach(line ${yalo_version_lines})
    if(line MATCHES "^#define YALO_VERSION_${part} ([0-9]+)")
      list(APPEND yalo_header_version ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
list(JOIN yalo_header_version "." yalo_header_version)
if(NOT yalo_header_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/yalo/yalo.h says version ${yalo_header_version}, the project ${PROJECT_VERSION}")
endif()

set(yalo_library_units yalo_base yalo_zp yalo_bitmap yalo_pixmap yalo_scaler yalo_jb2 yalo_iw
    yalo_page yalo_render yalo_iffwriter yalo_zpenc yalo_jb2enc yalo_iwenc yalo_pagemaker)

add_library(yalo_api_objects OBJECT source/yalo_decode.cpp tools/yalo_encode.cpp)
target_include_directories(yalo_api_objects PRIVATE ${PROJECT_SOURCE_DIR}/include
                           ${PROJECT_SOURCE_DIR}/tools)
target_link_libraries(yalo_api_objects PRIVATE Threads::Threads)

set(yalo_library_objects $<TARGET_OBJECTS:yalo_api_objects>)
foreach(unit ${yalo_library_units})
  list(APPEND yalo_library_objects $<TARGET_OBJECTS:${unit}_objects>)
endforeach()

add_library(yalo SHARED ${yalo_library_objects})
add_library(yalo_static STATIC ${yalo_library_objects})
set_target_properties(yalo PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(yalo_static PROPERTIES OUTPUT_NAME yalo)
foreach(lib yalo yalo_static)
  target_include_directories(${lib} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${lib} PRIVATE Threads::Threads)
endforeach()
# A static library's users link what it needs.
target_link_libraries(yalo_static INTERFACE Threads::Threads)
add_library(Yalo::yalo ALIAS yalo)
add_library(Yalo::yalo_static ALIAS yalo_static)

# Only the C interface is exported: the units' own classes are hidden by the
# visibility preset, and the version script hides the template code of the
# C++ headers, which keeps default visibility whatever the preset says.
set(yalo_version_script ${CMAKE_CURRENT_LIST_DIR}/yalo.map)
target_link_options(yalo PRIVATE "LINKER:--version-script=${yalo_version_script}")
set_property(TARGET yalo APPEND PROPERTY LINK_DEPENDS ${yalo_version_script})

# A C program linking the static library links with the C compiler, which
# does not bring the C++ runtime that the library's objects need.
if(NOT MSVC)
  target_link_libraries(yalo_static INTERFACE $<INSTALL_INTERFACE:stdc++ m>)
endif()

# ---- Install: the libraries, the one public header, a CMake package and a
# pkg-config file.
include(CMakePackageConfigHelpers)
set(yalo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Yalo)

set_target_properties(yalo PROPERTIES EXPORT_NAME yalo)
set_target_properties(yalo_static PROPERTIES EXPORT_NAME yalo_static)
install(TARGETS yalo yalo_static EXPORT YaloTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/yalo/yalo.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/yalo COMPONENT development)
install(EXPORT YaloTargets NAMESPACE Yalo:: DESTINATION ${yalo_cmake_dir}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/YaloConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/YaloConfig.cmake
                              INSTALL_DESTINATION ${yalo_cmake_dir})
# The soname changes with the major version, and so may the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/YaloConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/YaloConfig.cmake ${PROJECT_BINARY_DIR}/YaloConfigVersion.cmake
        DESTINATION ${yalo_cmake_dir} COMPONENT development)

# The prefix is found from the file's own place, as `cmake --install --prefix`
# chooses it after configuring; absolute directories are taken as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(yalo_pc_prefix ${CMAKE_INSTALL_PREFIX})
  set(yalo_pc_libdir ${CMAKE_INSTALL_FULL_LIBDIR})
  set(yalo_pc_includedir ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH yalo_pc_up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" yalo_pc_up "${yalo_pc_up}")
  set(yalo_pc_prefix "\${pcfiledir}/${yalo_pc_up}")
  set(yalo_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(yalo_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/yalo.pc.in ${PROJECT_BINARY_DIR}/yalo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/yalo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)
