# Every third-party library the project links, found once here so that areas only name targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(Protobuf REQUIRED)
# The engine's gRPC broadcast service: the C++ runtime and the protoc plugin for its stubs.
find_package(gRPC CONFIG REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The BitTorrent engine. Its compile definitions (Asio and OpenSSL switches) go only to the files
# that include its headers, so the rest of the program keeps one Asio configuration.
pkg_check_modules(LIBTORRENT REQUIRED libtorrent-rasterbar)

find_library(LEVELDB_LIBRARY leveldb REQUIRED)
find_path(LEVELDB_INCLUDE_DIR leveldb/db.h REQUIRED)
add_library(zuln_leveldb INTERFACE)
target_link_libraries(zuln_leveldb INTERFACE ${LEVELDB_LIBRARY})
target_include_directories(zuln_leveldb INTERFACE ${LEVELDB_INCLUDE_DIR})

find_library(SQLITECPP_LIBRARY SQLiteCpp REQUIRED)
add_library(zuln_sqlitecpp INTERFACE)
target_link_libraries(zuln_sqlitecpp INTERFACE ${SQLITECPP_LIBRARY} SQLite::SQLite3)

# Libraries every area may use; areas add their own on top.
add_library(zuln_thirdparty INTERFACE)
target_link_libraries(zuln_thirdparty INTERFACE
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  PkgConfig::SODIUM PkgConfig::SECP256K1 PkgConfig::RE2
  nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog yaml-cpp
  Boost::boost zuln_leveldb zuln_sqlitecpp)
target_compile_definitions(zuln_thirdparty INTERFACE
  SPDLOG_FMT_EXTERNAL BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

# The component list the program carries for `version deps`: each library the program links,
# with the version found here, in this order. Written only when it changes, and read by one
# source file, so a new configure recompiles nothing else.
file(STRINGS ${LEVELDB_INCLUDE_DIR}/leveldb/db.h _zuln_leveldb_ver REGEX "k(Major|Minor)Version = [0-9]+")
string(REGEX REPLACE ".*kMajorVersion = ([0-9]+).*kMinorVersion = ([0-9]+).*" "\\1.\\2" LEVELDB_VERSION "${_zuln_leveldb_ver}")
set(_zuln_deps
  "boost|${Boost_VERSION_STRING}" "openssl|${OPENSSL_VERSION}" "gnutls|${GNUTLS_VERSION}"
  "libsodium|${SODIUM_VERSION}" "libsecp256k1|${SECP256K1_VERSION}" "zlib|${ZLIB_VERSION_STRING}"
  "sqlite3|${SQLite3_VERSION}" "leveldb|${LEVELDB_VERSION}" "protobuf|${Protobuf_VERSION}"
  "grpc|${gRPC_VERSION}" "re2|${RE2_VERSION}" "nlohmann_json|${nlohmann_json_VERSION}"
  "fmt|${fmt_VERSION}" "spdlog|${spdlog_VERSION}" "yaml-cpp|${yaml-cpp_VERSION}"
  "libxml2|${LIBXML2_VERSION}" "libarchive|${LIBARCHIVE_VERSION}"
  "libtorrent-rasterbar|${LIBTORRENT_VERSION}")
set(_zuln_deps_text "// Generated at configure time: the libraries this build links and their versions.\n")
foreach(_d IN LISTS _zuln_deps)
  string(REPLACE "|" ";" _pair "${_d}")
  list(GET _pair 0 _name)
  list(LENGTH _pair _n)
  set(_ver "")
  if(_n GREATER 1)
    list(GET _pair 1 _ver)
  endif()
  if(_ver STREQUAL "")
    set(_ver "unknown")
  endif()
  string(APPEND _zuln_deps_text "{\"${_name}\", \"${_ver}\"},\n")
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/gen/ipfs/core/commands/build_deps.inc CONTENT "${_zuln_deps_text}" @ONLY)
