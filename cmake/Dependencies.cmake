# Debian 12 packages; scripts/deps installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# Asio's awaitable and the Beast parts the HTTP server uses need 1.81; Debian 12's default
# Boost (1.74) cannot build the code, so refuse it here rather than deep inside a compile.
find_package(Boost 1.81 QUIET)
if(NOT Boost_FOUND)
  if(Boost_VERSION_STRING)
    set(_trv_boost_found " (found ${Boost_VERSION_STRING})")
  endif()
  message(FATAL_ERROR
    "Boost 1.81 or newer is required${_trv_boost_found}: install libboost1.81-dev "
    "(scripts/deps does; another package may have replaced it with libboost1.74-dev)")
endif()
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(CURL REQUIRED)
find_package(LibXml2 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PCAP IMPORTED_TARGET libpcap)
find_library(XLSXWRITER_LIB xlsxwriter)

if(TRV_TESTS AND NOT TRV_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(TRV_BENCH AND NOT TRV_FUZZ)
  find_package(benchmark REQUIRED)
  # Header-only, a yardstick of the JSON benchmark; never linked into a program.
  find_package(RapidJSON REQUIRED)
endif()
