# Every third-party library the project links, in one place.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# The system ICU is linked ahead of DuckDB: libduckdb.so exports a bundled ICU
# whose C++ symbols clash with the system one.
find_package(ICU REQUIRED COMPONENTS uc i18n data)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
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

# Standalone Asio (header-only) with C++20 coroutines. Asio 1.22 turns its
# coroutine support on by itself only under g++; clang (and clang-tidy, which
# reads these flags from compile_commands.json) needs it asked for.
add_library(asio INTERFACE)
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
target_link_libraries(asio INTERFACE Threads::Threads)

# cpp-httplib: loopback HTTP servers and clients in tests and benchmarks. Its pkg-config flags carry the feature
# macros the packaged library was built with.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# libsodium: the command host's random token and constant-time comparison.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Brotli: the front end's files are compressed into the program when it is
# built (encoder, in the embed_files generator) and decompressed per request.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
# jemalloc: the process allocator of the programs that crawl (the application
# and crawl_bench). Under glibc's allocator, DuckDB's idle worker threads trim
# every arena of the process (malloc_trim), which hands the freed pages of the
# parsing threads back to the kernel, only for them to fault in again on the
# next page, and shoots down TLBs on every core; jemalloc keeps its pages and
# costs less per allocation on the per-page path. Sanitized builds keep the
# sanitizer's allocator.
add_library(mlk_allocator INTERFACE)
if(NOT MLK_SANITIZE AND NOT MLK_TSAN AND NOT MLK_FUZZ)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  target_link_libraries(mlk_allocator INTERFACE PkgConfig::JEMALLOC)
endif()
# The window: GTK 3 and WebKitGTK 4.1 (only the platform's GUI library
# links them).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

if(MLK_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(MLK_BUILD_BENCH)
  find_package(benchmark CONFIG QUIET)
endif()
