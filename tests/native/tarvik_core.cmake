# The library's own sources, the same as the R package compiles, as the
# static library tarvik_core, for the native tests and benchmarks.
#
# The library takes Rf_dnorm4 from R's own shared library, as it does when R
# loads it; link the same one here.
execute_process(COMMAND R RHOME OUTPUT_VARIABLE R_HOME
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
find_library(R_LIBRARY NAMES R PATHS "${R_HOME}/lib" NO_DEFAULT_PATH REQUIRED)

set(TARVIK_SRC "${CMAKE_CURRENT_LIST_DIR}/../../src")
file(GLOB TARVIK_SOURCES CONFIGURE_DEPENDS "${TARVIK_SRC}/*.cpp")

add_library(tarvik_core STATIC ${TARVIK_SOURCES})
target_include_directories(tarvik_core PUBLIC "${TARVIK_SRC}")
target_link_libraries(tarvik_core PUBLIC "${R_LIBRARY}")
