# drovo_add_library(NAME SOURCES ... [LINK libs...])
#
# Builds NAME as a versioned shared library from an object library, and NAME_internal as a
# static library of the same objects. Clients link the shared library and see only its exports;
# the library's own tests link NAME_internal to reach the hidden classes directly.
#
# The shared library is installed with the folder's include/ headers (under include/tactorkit),
# exported as TactorKit::NAME and described by NAME's pkg-config file. Of LINK, the kit's own
# libraries are part of its interface (a client of Vibrolink calls drovo_common's exports too);
# everything else is private to it.
function(drovo_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  set(include_dir ${CMAKE_CURRENT_SOURCE_DIR}/include)
  add_library(${name}_objects OBJECT ${ARG_SOURCES})
  target_include_directories(${name}_objects PUBLIC ${include_dir}
                                             PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name}_objects PUBLIC ${ARG_LINK})

  get_property(kit_libraries GLOBAL PROPERTY DROVO_KIT_LIBRARIES)
  set(kit_links "")
  set(other_links "")
  foreach(item IN LISTS ARG_LINK)
    if(item IN_LIST kit_libraries)
      list(APPEND kit_links ${item})
    else()
      list(APPEND other_links ${item})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY DROVO_KIT_LIBRARIES ${name})

  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${include_dir}>
                                            $<INSTALL_INTERFACE:${DROVO_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${kit_links} PRIVATE ${other_links})
  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
  add_library(TactorKit::${name} ALIAS ${name})

  add_library(${name}_internal STATIC $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name}_internal PUBLIC ${include_dir} ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name}_internal PUBLIC ${ARG_LINK})

  drovo_install_library(${name} "${include_dir}" "${kit_links}")
endfunction()

# drovo_add_test(NAME SOURCES ... LINK libs...)
# A GoogleTest executable whose cases are registered with CTest one by one. Call it only where
# DROVO_BUILD_TESTS is on (see drovo_add_tests_folder).
function(drovo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# drovo_add_tests_folder(DIR): adds a folder of tests when the tests are built.
macro(drovo_add_tests_folder dir)
  if(DROVO_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endmacro()
