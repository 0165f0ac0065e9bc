# velk_add_library(NAME [INTERFACE] SOURCES...): a library (static unless BUILD_SHARED_LIBS, or
# header-only with INTERFACE) with public headers under include/, a velk:: alias, C++20 for its
# users, and install rules for the library, its headers and its pkg-config file. A compiled one
# exports only what its headers mark VELK_API (velk/base/export.hpp): everything else, the code
# its dependencies' headers bring included, stays inside the library.
# The namespaces of the libraries' API: what a shared library may export (tests/install/exports
# checks the same list).
set(VELK_API_NAMESPACES velk)

# Asio's per-thread call stacks, which must be one in a process: the scheduler that runs a
# library's operations may be the user's (io_context::run in the program), and it finds its
# thread's state through them (tests/install/exports allows the same).
set(VELK_SHARED_STATICS "boost::asio::detail::call_stack<*>::top_" "boost::asio::detail::keyword_tss_ptr<*>::value_")

# A shared library's version script: the API's names, with the typeinfo, vtables and guards the
# language makes for them, and Asio's call stacks; nothing else. Hidden visibility already keeps
# the rest of this project's code inside; this keeps in what the dependencies' headers mark
# visible themselves (Boost.System's categories, Asio's services), which no user relies on.
function(velk_write_version_script path)
  set(patterns "")
  foreach(static IN LISTS VELK_SHARED_STATICS)
    string(REGEX REPLACE "[<> ]" "?" static "${static}")  # none of them may stand in a pattern
    string(APPEND patterns "      ${static};\n      guard?variable?for?${static};\n")
  endforeach()
  foreach(ns IN LISTS VELK_API_NAMESPACES)
    foreach(prefix "" "typeinfo?for?" "typeinfo?name?for?" "vtable?for?" "VTT?for?" "guard?variable?for?"
                   "non-virtual?thunk?to?" "virtual?thunk?to?")
      string(APPEND patterns "      ${prefix}${ns}::*;\n")
    endforeach()
  endforeach()
  file(WRITE ${path} "{\n  global:\n    extern \"C++\" {\n${patterns}    };\n  local: *;\n};\n")
endfunction()

function(velk_add_library name)
  add_library(${name} ${ARGN})
  add_library(velk::${name} ALIAS ${name})
  string(REGEX REPLACE "^velk_" "" stem ${name})
  set(scope PUBLIC)
  if(ARGV1 STREQUAL "INTERFACE")
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope}
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  # The public headers use concepts: users need C++20 whatever their own default.
  target_compile_features(${name} ${scope} cxx_std_20)
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${name})
  # The compiled ones each have a package in a shared build; a header-only one has none.
  if(scope STREQUAL "PUBLIC")
    set_property(GLOBAL APPEND PROPERTY VELK_LIBRARIES ${name})
  else()
    set_property(GLOBAL APPEND PROPERTY VELK_HEADER_LIBRARIES ${name})
  endif()
  if(scope STREQUAL "PUBLIC")
    target_link_libraries(${name} PUBLIC velk::velk_base PRIVATE $<BUILD_INTERFACE:velk_warnings>)
    # Installed files carry the project's prefix: libvelk_openrpc.a, not libopenrpc.a.
    # Static archives may end up in someone's shared library; a shared build has a SONAME whose
    # minor part changes with the ABI while the major version is 0.
    set_target_properties(${name} PROPERTIES
      OUTPUT_NAME velk_${stem}
      POSITION_INDEPENDENT_CODE ON
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON
      VERSION ${PROJECT_VERSION}
      SOVERSION ${VELK_SOVERSION})
    if(BUILD_SHARED_LIBS)
      set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
      velk_write_version_script(${script})
      target_link_options(${name} PRIVATE -Wl,--version-script=${script})
      set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${script})
    endif()
  endif()
  if(VELK_INSTALL)
    install(TARGETS ${name} EXPORT velkTargets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib_${stem} NAMELINK_COMPONENT dev)
    install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
    # The link dependencies are complete only once the directory is read.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL velk_install_pkg_config [[${name}]])")
  endif()
endfunction()

# velk_install_pkg_config(NAME): installs velk-<stem>.pc for library NAME, with Requires taken
# from its public link dependencies. The prefix is the one installed to, known only at install
# time (cmake --install --prefix, or /usr when CPack builds the packages).
function(velk_install_pkg_config name)
  string(REGEX REPLACE "^velk_" "" stem ${name})
  string(REPLACE "_" "-" pc velk-${stem})
  get_property(velk_libraries GLOBAL PROPERTY VELK_LIBRARIES)
  get_property(velk_header_libraries GLOBAL PROPERTY VELK_HEADER_LIBRARIES)
  list(APPEND velk_libraries ${velk_header_libraries})
  get_target_property(deps ${name} INTERFACE_LINK_LIBRARIES)
  set(requires "")
  set(requires_private "")
  foreach(dep IN LISTS deps)
    # A static library lists its private dependencies as $<LINK_ONLY:...>: its users link
    # them too, so they are Requires.private.
    set(list requires)
    if(dep MATCHES "^\\$<LINK_ONLY:(.*)>$")
      set(dep "${CMAKE_MATCH_1}")
      set(list requires_private)
    endif()
    string(REGEX REPLACE "^velk::" "" dep_name "${dep}")
    if(dep MATCHES "^\\$<BUILD_INTERFACE:")
      continue()
    elseif(dep_name IN_LIST velk_libraries)
      string(REGEX REPLACE "^velk_" "" dep_stem ${dep_name})
      string(REPLACE "_" "-" dep_pc velk-${dep_stem})
      list(APPEND ${list} ${dep_pc})
    elseif(dep STREQUAL "nlohmann_json::nlohmann_json")
      list(APPEND ${list} "nlohmann_json >= 3.11")
    elseif(dep STREQUAL "Boost::headers")
      # Header-only, and Boost ships no pkg-config file: its headers are on the default path.
    else()
      # A new dependency needs its pkg-config name here and a find_dependency in velk-config.
      message(WARNING "velk_install_pkg_config: no pkg-config name known for ${dep}, a dependency of ${name}")
    endif()
  endforeach()
  set(requires_lines "")
  if(requires)
    list(JOIN requires ", " requires)
    string(APPEND requires_lines "Requires: ${requires}\n")
  endif()
  if(requires_private)
    list(JOIN requires_private ", " requires_private)
    string(APPEND requires_lines "Requires.private: ${requires_private}\n")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(libdir "${CMAKE_INSTALL_LIBDIR}")
  else()
    set(libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(includedir "${CMAKE_INSTALL_INCLUDEDIR}")
  else()
    set(includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  set(libs "")
  set(cflags "")
  if(name IN_LIST velk_header_libraries)
    # The export mark is empty with static libraries: see velk/base/export.hpp.
    if(NOT BUILD_SHARED_LIBS)
      set(cflags " -DVELK_STATIC")
    endif()
  else()
    get_target_property(output_name ${name} OUTPUT_NAME)
    set(libs "Libs: -L\${libdir} -l${output_name}\n")
  endif()
  set(text "prefix=@prefix@
libdir=${libdir}
includedir=${includedir}

Name: ${pc}
Description: velk_indexer's ${stem} library
Version: ${PROJECT_VERSION}
${requires_lines}${libs}Cflags: -I\${includedir} -std=c++20${cflags}
")
  set(template ${CMAKE_BINARY_DIR}/pkgconfig/${pc}.pc.in)
  file(WRITE ${template} "${text}")
  # Written straight into the destination: a shared file in the build tree would race
  # between two installs to different prefixes.
  install(CODE "
    set(pc_dir \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
    if(NOT IS_ABSOLUTE \"\${pc_dir}\")
      set(pc_dir \"\${CMAKE_INSTALL_PREFIX}/\${pc_dir}\")
    endif()
    file(READ \"${template}\" pc_text)
    string(REPLACE \"@prefix@\" \"\${CMAKE_INSTALL_PREFIX}\" pc_text \"\${pc_text}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${pc_dir}/${pc}.pc\")
    file(WRITE \"\$ENV{DESTDIR}\${pc_dir}/${pc}.pc\" \"\${pc_text}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc_dir}/${pc}.pc\")"
    COMPONENT dev)
endfunction()

# velk_add_test(NAME SOURCES... LIBS ...): one GoogleTest executable, its cases registered
# with CTest under NAME. as a prefix.
function(velk_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${T_LIBS} velk::test_support GTest::gtest_main velk_warnings)
  gtest_discover_tests(${name}_test TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "VELK_INDEXER_BIN=$<TARGET_FILE:velk_indexer>")
endfunction()
