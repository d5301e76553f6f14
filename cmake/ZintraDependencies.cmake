# Third-party packages, all from Debian. Found once here so that every target sees the same ones.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(spdlog REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
# protobuf-lite and protoc for the Pipecat frame messages.
find_package(Protobuf 3.21 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
# Sample-rate conversion of realtime audio.
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
find_package(ICU REQUIRED COMPONENTS uc)
find_library(BOOST_STACKTRACE_BACKTRACE boost_stacktrace_backtrace REQUIRED)
# Boost.Stacktrace's libbacktrace backend includes <backtrace.h>, which ships in GCC's own header
# folder: GCC looks there, clang does not. Clang (and any compiler besides GCC) gets the header by
# its path, from the newest GCC installation, the one whose libstdc++ clang uses too.
include(CheckIncludeFileCXX)
check_include_file_cxx(backtrace.h ZINTRA_HAVE_BACKTRACE_H)
if(NOT ZINTRA_HAVE_BACKTRACE_H)
  file(GLOB zintra_backtrace_headers "/usr/lib/gcc/${CMAKE_LIBRARY_ARCHITECTURE}/*/include/backtrace.h")
  list(SORT zintra_backtrace_headers COMPARE NATURAL ORDER DESCENDING)
  if(NOT zintra_backtrace_headers)
    message(FATAL_ERROR "backtrace.h (libgcc's libbacktrace, for Boost.Stacktrace) not found")
  endif()
  list(GET zintra_backtrace_headers 0 ZINTRA_BACKTRACE_HEADER)
endif()
find_library(MAGIC_LIBRARY magic REQUIRED)
