# Install components and Debian packages:
#   runtime  -> velk-indexer   the program, its manual page and shell completions
#   dev      -> libvelk-dev    headers, static libraries (or the .so links), CMake package, .pc files
#   lib_<stem> -> libvelk-<stem><SOVERSION>  one shared library each, only with BUILD_SHARED_LIBS

set(VELK_PACKAGE_MAINTAINER "The velk_indexer developers <maintainers@velk-indexer.example>"
  CACHE STRING "Maintainer field of the Debian packages")

# velk_install_completions([BASH file] [ZSH file] [FISH file]): installs the program's shell
# completion files under the names and in the directories each shell looks in.
function(velk_install_completions)
  cmake_parse_arguments(C "" "BASH;ZSH;FISH" "" ${ARGN})
  if(NOT VELK_INSTALL)
    return()
  endif()
  if(C_BASH)
    install(FILES ${C_BASH} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
      RENAME velk_indexer COMPONENT runtime)
  endif()
  if(C_ZSH)
    install(FILES ${C_ZSH} DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
      RENAME _velk_indexer COMPONENT runtime)
  endif()
  if(C_FISH)
    install(FILES ${C_FISH} DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
      RENAME velk_indexer.fish COMPONENT runtime)
  endif()
endfunction()

# velk_debian_packages(): the CPack settings, after every install rule. The copyright and
# changelog files that Debian wants in /usr/share/doc/<package>/ are installed only by
# component installs (CPack's), not by a plain cmake --install.
function(velk_debian_packages)
  set(velk_runtime_package velk-indexer)
  set(velk_dev_package libvelk-dev)
  set(velk_components runtime dev)
  # A shared build: one package per library, named after its SONAME as Debian wants.
  get_property(velk_libraries GLOBAL PROPERTY VELK_LIBRARIES)
  set(velk_library_components "")
  if(BUILD_SHARED_LIBS)
    foreach(library IN LISTS velk_libraries)
      string(REGEX REPLACE "^velk_" "" stem ${library})
      string(REPLACE "_" "-" package_stem ${stem})
      list(APPEND velk_library_components lib_${stem})
      set(velk_lib_${stem}_package libvelk-${package_stem}${VELK_SOVERSION})
    endforeach()
    list(APPEND velk_components ${velk_library_components})
  endif()

  set(velk_debian_dir ${CMAKE_BINARY_DIR}/debian)
  # The copyright file in Debian's machine-readable format, the licence's text as its body.
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE velk_license_lines)
  list(GET velk_license_lines 0 velk_license_name)
  string(REGEX REPLACE " License$" "" velk_license_name "${velk_license_name}")
  set(velk_license_body "")
  foreach(line IN LISTS velk_license_lines)
    if(line STREQUAL "")
      string(APPEND velk_license_body " .\n")
    else()
      string(APPEND velk_license_body " ${line}\n")
    endif()
  endforeach()
  set(velk_copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: velk_indexer\n"
    "Upstream-Contact: ${VELK_PACKAGE_MAINTAINER}\n\n"
    "Files: *\n"
    "Copyright: 2026 The velk_indexer developers\n"
    "License: ${velk_license_name}\n"
    "${velk_license_body}")
  list(JOIN velk_copyright "" velk_copyright)
  # The release notes, kept in the source tree: the same bytes on every architecture.
  set(velk_changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
  foreach(component IN LISTS velk_components)
    set(package ${velk_${component}_package})
    file(WRITE ${velk_debian_dir}/${package}/copyright "${velk_copyright}")
    add_custom_command(OUTPUT ${velk_debian_dir}/${package}/changelog.gz
      COMMAND gzip -9n -c ${velk_changelog} > ${velk_debian_dir}/${package}/changelog.gz
      DEPENDS ${velk_changelog})
    list(APPEND velk_debian_outputs ${velk_debian_dir}/${package}/changelog.gz)
    install(FILES ${velk_debian_dir}/${package}/copyright ${velk_debian_dir}/${package}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
  add_custom_target(velk_debian_changelogs ALL DEPENDS ${velk_debian_outputs})

  set(CPACK_PACKAGE_NAME ${velk_runtime_package})
  set(CPACK_PACKAGE_VENDOR "The velk_indexer developers")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  # CPack's own default summary, which it does not put in front of each package's
  # description: those carry their own first lines.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_GENERATOR DEB)
  set(CPACK_COMPONENTS_ALL ${velk_components})
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELK_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${velk_runtime_package})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
  # Loaded when compressed input is met, so the shared-library scan cannot see them.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "zlib1g, libzstd1")
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "command-line client of the Velk full-text search suite
velk_indexer runs one operation per invocation against the Velk index server
over JSON-RPC on a Unix socket (health, ping, databases, search, documents)
and prints the result as JSON, or starts and stops the suite's server
components through the velk_proc process supervisor.")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${velk_dev_package})
  set(CPACK_DEBIAN_DEV_PACKAGE_SOURCE ${velk_runtime_package})
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libboost1.81-dev")
  set(CPACK_DEBIAN_DEV_DESCRIPTION "client libraries of the Velk full-text search suite (development)
The C++20 libraries that velk_indexer is made of: the JSON-RPC core and its
Unix-socket transport, the index server client and the velk_proc supervisor
client. This package holds their headers, the libraries, the CMake package
(find_package(velk)) and pkg-config files.")

  if(BUILD_SHARED_LIBS)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    foreach(library IN LISTS velk_libraries)
      string(REGEX REPLACE "^velk_" "" stem ${library})
      string(TOUPPER "LIB_${stem}" component)
      set(package ${velk_lib_${stem}_package})
      set(CPACK_DEBIAN_${component}_PACKAGE_NAME ${package})
      set(CPACK_DEBIAN_${component}_PACKAGE_SOURCE ${velk_runtime_package})
      set(CPACK_DEBIAN_${component}_PACKAGE_SECTION libs)
      set(CPACK_DEBIAN_${component}_DESCRIPTION "client library ${library} of the Velk full-text search suite
One of the shared C++20 libraries that velk_indexer is made of: the JSON
engine, the JSON-RPC core and its Unix-socket transport, the environment
rules, the index server client and the velk_proc supervisor client.")
      file(WRITE ${velk_debian_dir}/${package}/triggers "activate-noawait ldconfig\n")
      set(CPACK_DEBIAN_${component}_PACKAGE_CONTROL_EXTRA ${velk_debian_dir}/${package}/triggers)
      # Each needs the packages of the libraries it links.
      get_target_property(links ${library} LINK_LIBRARIES)
      set(needs "")
      foreach(link IN LISTS links)
        string(REGEX REPLACE "^velk::" "" link "${link}")
        if(link IN_LIST velk_libraries)
          string(REGEX REPLACE "^velk_" "" link_stem ${link})
          list(APPEND needs lib_${link_stem})
        endif()
      endforeach()
      set(CPACK_COMPONENT_${component}_DEPENDS ${needs})
      # The program's libraries are not installed yet: dpkg-shlibdeps finds them in the build tree.
      get_target_property(library_dir ${library} BINARY_DIR)
      list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${library_dir})
    endforeach()
    set(CPACK_COMPONENT_RUNTIME_DEPENDS ${velk_library_components})
    set(CPACK_COMPONENT_DEV_DEPENDS ${velk_library_components})
  endif()

  # CPack of CMake 3.25 writes no Multi-Arch field, and calls ldconfig where a trigger does:
  # each package is mended afterwards.
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/VelkDebianFields.cmake)
  include(CPack)
endfunction()
