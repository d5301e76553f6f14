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
find_library(MAGIC_LIBRARY magic REQUIRED)
