# libyalo: the units' objects with the C interface of include/yalo/, as a
# shared library that exports only that interface and as a static one, and
# the files that let other builds find them (a CMake package, pkg-config).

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
