# Installs the build tree into a scratch prefix (only COMPONENTS when given, as for a build of
# the libraries alone), then builds and runs a consumer that finds the libraries there: with
# find_package (CONSUMER=cmake) or with pkg-config and the compiler alone (CONSUMER=pkg-config).
# The consumer is built with AddressSanitizer and calls the development index server SERVER;
# with find_package, the installed example is built and run against it as well.
file(REMOVE_RECURSE "${WORK}")
if(COMPONENTS)
  foreach(component IN LISTS COMPONENTS)
    execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${WORK}/prefix" --component ${component}
      COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
  endforeach()
else()
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${WORK}/prefix" COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
endif()
if(CONSUMER STREQUAL "cmake")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}/consumer" -B "${WORK}/build" "-DCMAKE_PREFIX_PATH=${WORK}/prefix"
    COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK}/build" COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
else()
  # Nothing but the .pc files says where the headers and libraries are, and which standard.
  set(ENV{PKG_CONFIG_PATH} "${WORK}/prefix/${LIBDIR}/pkgconfig")
  execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs velk-indexer-sdk velk-proc-sdk
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS "pkg-config: ${flags}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  file(MAKE_DIRECTORY "${WORK}/build")
  execute_process(COMMAND "${CXX}" -fsanitize=address -fno-omit-frame-pointer "${SOURCE}/consumer/main.cpp"
    -o "${WORK}/build/consumer" ${flags} COMMAND_ERROR_IS_FATAL ANY)
endif()
set(ENV{LD_LIBRARY_PATH} "${WORK}/prefix/${LIBDIR}")
execute_process(COMMAND "${WORK}/build/consumer" "${SERVER}" COMMAND_ERROR_IS_FATAL ANY)
if(CONSUMER STREQUAL "cmake")
  # As its header tells a reader to build it.
  set(example "${WORK}/prefix/share/doc/libvelk-dev/examples")
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${example}" -B "${WORK}/example" "-DCMAKE_PREFIX_PATH=${WORK}/prefix"
    COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK}/example" COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
  execute_process(COMMAND bash "${SOURCE}/../../examples/index_client_test.sh" "${SERVER}" "${WORK}/example/index_client"
    COMMAND_ERROR_IS_FATAL ANY)
endif()
file(REMOVE_RECURSE "${WORK}")
