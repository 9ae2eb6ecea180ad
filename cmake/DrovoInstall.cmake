# Installation of the kit: libraries, headers, tools, samples, the CMake package TactorKit and one
# pkg-config file per library. Installed programs and libraries find each other through RUNPATHs
# relative to their own folder, so an installed prefix may be moved and needs no environment.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Every public header goes into one folder of the kit's name.
set(DROVO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/tactorkit)
set(DROVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/TactorKit)
set(DROVO_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(DROVO_INSTALL_SAMPLESDIR ${CMAKE_INSTALL_DATADIR}/tactorkit)

# Relative paths between installed folders, for RUNPATHs and the relocatable pkg-config files.
file(RELATIVE_PATH drovo_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH drovo_pkgconfig_to_prefix /${DROVO_INSTALL_PKGCONFIGDIR} /)
string(REGEX REPLACE "/$" "" drovo_pkgconfig_to_prefix "${drovo_pkgconfig_to_prefix}")

# A one-line description for each library's pkg-config file.
set(DROVO_DESCRIPTION_drovo_common "Tactor kit: command encoders, timers, output path and mailbox")
set(DROVO_DESCRIPTION_drovo_mailbox_mqtt "Tactor kit: the mailbox transport through an MQTT broker")
set(DROVO_DESCRIPTION_HapsetManager "Tactor kit: Hapset patterns, their database and playback")
set(DROVO_DESCRIPTION_Vibrolink "Tactor kit: discover, connect and drive tactor controllers")
set(DROVO_DESCRIPTION_drovo_serial "Tactor kit: serial port transport module")
set(DROVO_DESCRIPTION_drovo_winusb "Tactor kit: USB transport module")
set(DROVO_DESCRIPTION_drovo_winbluetooth "Tactor kit: Bluetooth transport placeholder")
set(DROVO_DESCRIPTION_Somavib "Tactor kit: named body actuators on a kit controller or an Arduino")

# The pkg-config name of a library: its name in lower case (vibrolink, hapsetmanager, ...).
function(drovo_pkgconfig_name library out)
  string(TOLOWER ${library} lower)
  set(${out} ${lower} PARENT_SCOPE)
endfunction()

# Installs library NAME (a target), the headers of its include folder, and its pkg-config file,
# which requires the pkg-config files of the kit libraries it links publicly.
function(drovo_install_library name include_dir kit_links)
  install(TARGETS ${name} EXPORT TactorKitTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${DROVO_INSTALL_INCLUDEDIR})
  # DrovoLogWrite.h is the kit libraries' own side of the output path.
  install(DIRECTORY ${include_dir}/ DESTINATION ${DROVO_INSTALL_INCLUDEDIR}
          FILES_MATCHING PATTERN "*.h" PATTERN "DrovoLogWrite.h" EXCLUDE)

  set(requires "")
  foreach(link IN LISTS kit_links)
    drovo_pkgconfig_name(${link} link_pc)
    list(APPEND requires ${link_pc})
  endforeach()
  list(JOIN requires " " requires)
  drovo_pkgconfig_name(${name} pc)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc CONTENT
"prefix=\${pcfiledir}/${drovo_pkgconfig_to_prefix}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${DROVO_INSTALL_INCLUDEDIR}

Name: ${name}
Description: ${DROVO_DESCRIPTION_${name}}
Version: ${PROJECT_VERSION}
Requires: ${requires}
Cflags: -I\${includedir}
Libs: -L\${libdir} -l${name}
")
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${DROVO_INSTALL_PKGCONFIGDIR})
endfunction()

# Installs program TARGET into bin, finding the kit's libraries in the installed lib folder.
function(drovo_install_tool target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${drovo_bin_to_lib}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# The CMake package: find_package(TactorKit CONFIG) gives TactorKit::<library> for each library,
# linked as the kit's libraries are.
function(drovo_install_package)
  install(EXPORT TactorKitTargets NAMESPACE TactorKit:: DESTINATION ${DROVO_INSTALL_CMAKEDIR})
  file(WRITE ${CMAKE_BINARY_DIR}/TactorKitConfig.cmake
"# The tactor kit's libraries as imported targets TactorKit::<library>.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(\${CMAKE_CURRENT_LIST_DIR}/TactorKitTargets.cmake)
")
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/TactorKitConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/TactorKitConfig.cmake
                ${CMAKE_BINARY_DIR}/TactorKitConfigVersion.cmake
          DESTINATION ${DROVO_INSTALL_CMAKEDIR})
endfunction()
