# Every third-party library the project links, in one place.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# The system ICU is linked ahead of DuckDB: libduckdb.so exports a bundled ICU
# whose C++ symbols clash with the system one.
find_package(ICU REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(zstd REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(SQLite3 REQUIRED)

# DuckDB, fetched by scripts/setup into .deps/duckdb.
set(MLK_DUCKDB_DIR "${PROJECT_SOURCE_DIR}/.deps/duckdb" CACHE PATH "Folder holding lib/libduckdb.so and include/duckdb.h")
if(NOT EXISTS "${MLK_DUCKDB_DIR}/lib/libduckdb.so" OR NOT EXISTS "${MLK_DUCKDB_DIR}/include/duckdb.h")
  message(FATAL_ERROR "DuckDB not found in ${MLK_DUCKDB_DIR}; run scripts/setup first")
endif()
add_library(duckdb SHARED IMPORTED GLOBAL)
set_target_properties(duckdb PROPERTIES
  IMPORTED_LOCATION "${MLK_DUCKDB_DIR}/lib/libduckdb.so"
  IMPORTED_NO_SONAME ON
  INTERFACE_INCLUDE_DIRECTORIES "${MLK_DUCKDB_DIR}/include")
set(CMAKE_BUILD_RPATH "${MLK_DUCKDB_DIR}/lib")

# BLAKE3: the official C implementation whose sources Debian ships with the
# Rust crate, compiled in with its x86-64 SIMD dispatch.
set(MLK_BLAKE3_DIR "/usr/share/cargo/registry/blake3-1.3.1/c" CACHE PATH "BLAKE3 C sources")
if(NOT EXISTS "${MLK_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found in ${MLK_BLAKE3_DIR}; run scripts/setup first")
endif()
add_library(blake3 STATIC
  ${MLK_BLAKE3_DIR}/blake3.c
  ${MLK_BLAKE3_DIR}/blake3_dispatch.c
  ${MLK_BLAKE3_DIR}/blake3_portable.c
  ${MLK_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${MLK_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${MLK_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${MLK_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${MLK_BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Standalone Asio (header-only) with C++20 coroutines.
add_library(asio INTERFACE)
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio INTERFACE Threads::Threads)

# cpp-httplib: loopback HTTP servers in tests and benchmarks. Its pkg-config
# flags carry the feature macros the packaged library was built with.
pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)

if(MLK_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
  if(NOT HTTPLIB_FOUND)
    message(FATAL_ERROR "cpp-httplib not found; run scripts/setup first")
  endif()
endif()
if(MLK_BUILD_BENCH)
  find_package(benchmark CONFIG QUIET)
endif()
