# Clang 20 and later report libstdc++ 12's own use of the deprecated std::get_temporary_buffer
# (inside std::stable_sort) from its system header. The project marks nothing deprecated, so a
# compiler that does so goes without the warning rather than fail every unit that sorts stably;
# GCC and clang 14 keep it.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-Werror=deprecated-declarations")
check_cxx_source_compiles("#include <algorithm>
#include <vector>
int main() { std::vector<int> v; std::stable_sort(v.begin(), v.end()); }" ZINTRA_STD_HEADERS_WITHOUT_DEPRECATIONS)
unset(CMAKE_REQUIRED_FLAGS)

# Common compile settings for every target of the project.
function(zintra_target_settings target)
  if(NOT ZINTRA_STD_HEADERS_WITHOUT_DEPRECATIONS)
    target_compile_options(${target} PRIVATE -Wno-deprecated-declarations)
  endif()
  # GCC 12 reports a false mismatched-new-delete on Asio coroutine frames (their operator new and
  # delete are a matching pair), mostly in sanitizer builds.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers -Wno-mismatched-new-delete)
  if(ZINTRA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ZINTRA_SANITIZE)
    # GCC 12 with sanitizers at -O1 reports false maybe-uninitialized warnings inside libstdc++
    # (std::regex, std::function moves); the release build keeps the warning.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                           -Wno-maybe-uninitialized)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  target_compile_definitions(${target} PRIVATE BOOST_ASIO_NO_DEPRECATED)
endfunction()

# One library per top-level folder: sources are every .cpp under src/<target>/, less those of the
# component libraries carved out of it (`EXCLUDE` regular expressions on the path below src/).
# A component library names its sources (`SOURCES`, paths below src/; a path ending in "/" takes
# every .cpp under that folder) and the name consumers know it by (`EXPORT_NAME`:
# zintra_ridizirad::<name>).
#
# In a shared build only the public namespaces are exported (cmake/exports.map): anything in a
# `detail` or `internal` namespace, and every third-party symbol we link in, stays hidden.
function(zintra_add_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXPORT_NAME" "EXCLUDE;SOURCES")
  if(arg_SOURCES)
    set(sources "")
    foreach(path IN LISTS arg_SOURCES)
      if(path MATCHES "/$")
        file(GLOB_RECURSE folder_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${path}*.cpp")
        list(APPEND sources ${folder_sources})
      else()
        list(APPEND sources "${PROJECT_SOURCE_DIR}/src/${path}")
      endif()
    endforeach()
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${target}/*.cpp")
  endif()
  foreach(pattern IN LISTS arg_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${PROJECT_SOURCE_DIR}/src/${pattern}")
  endforeach()
  if(NOT arg_EXPORT_NAME)
    set(arg_EXPORT_NAME ${target})
  endif()
  add_library(${target} ${sources})
  add_library(zintra_ridizirad::${arg_EXPORT_NAME} ALIAS ${target})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${arg_EXPORT_NAME})
  if(BUILD_SHARED_LIBS)
    target_link_options(${target} PRIVATE "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/exports.map")
  endif()
  zintra_target_settings(${target})
endfunction()

# A component's anchor (include/zintra_core/utils/component.hpp): every program linking the
# component asks the linker for it, which keeps what the component registers in the program, also
# out of a static library. A shared component is kept as a dependency of the program as well: with
# --as-needed (the default of Debian's and Ubuntu's GCC) the linker would drop a library that no
# object of the program references (asking for a symbol with --undefined does not count), and the
# registrations would never run.
function(zintra_component_anchor target component)
  target_link_options(${target} INTERFACE "LINKER:--undefined=zintra_ridizirad_${component}_component")
  if(BUILD_SHARED_LIBS)
    target_link_options(${target} INTERFACE
      "LINKER:--push-state,--no-as-needed,$<BUILD_INTERFACE:$<TARGET_LINKER_FILE:${target}>>$<INSTALL_INTERFACE:$<TARGET_LINKER_FILE:zintra_ridizirad::${component}>>,--pop-state")
  endif()
endfunction()

# Test code names its files relative to the checkout: `__FILE__` in a failure message is
# tests/<target>/<package>/x_test.cpp, not the checkout's absolute path (which a unity unit, including
# its files by absolute path, would otherwise compile in). So a unit preprocesses to the same text in
# every checkout and ccache, with CCACHE_BASEDIR set (scripts/configure.sh), hits across checkouts.
function(zintra_test_file_names target)
  target_compile_options(${target} PRIVATE "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")
endfunction()

# Test code is compiled in unity units: consecutive test files of one executable are compiled as
# one unit of at most ZINTRA_TEST_UNITY_LINES lines of test code, because a test file costs mostly
# the ~150,000 lines of headers it parses (nlohmann json, GoogleTest, Asio's awaitable), not its
# own code. A file longer than the budget is a unit of its own. Test code is also optimised at -O1
# only in optimised builds (the libraries and the fake servers keep their optimisation).
# docs/BENCHMARKS.md has the figures; 0 compiles every file alone.
set(ZINTRA_TEST_UNITY_LINES 800 CACHE STRING "Lines of test code per unity unit (0: no unity units)")
function(zintra_test_build_settings target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
  zintra_test_file_names(${target})
  if(NOT ZINTRA_TEST_UNITY_LINES GREATER 0)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # Included into a unity unit, a test file counts as a header for GCC, which then warns about
  # its anonymous-namespace types inside templates of our headers; that only matters in real headers.
  # Clang has no such warning (nor the option).
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  get_target_property(sources ${target} SOURCES)
  set(group 0)
  set(lines 0)
  foreach(src IN LISTS sources)
    file(STRINGS "${src}" content)
    list(LENGTH content n)
    if(lines GREATER 0)
      math(EXPR total "${lines} + ${n}")
      if(total GREATER ZINTRA_TEST_UNITY_LINES)
        math(EXPR group "${group} + 1")
        set(lines 0)
      endif()
    endif()
    math(EXPR lines "${lines} + ${n}")
    set_source_files_properties("${src}" PROPERTIES UNITY_GROUP "${target}_${group}")
  endforeach()
endfunction()

# One test executable per package folder under tests/<target>/<package>/ (few executables keep
# the build fast), and one per sub-folder of a package folder (test_<target>_<package>_<sub>, all
# .cpp files below it): a provider's tests beside the framework's build and fail on their own.
# The tests of a layer link the whole layer: its light core and its components.
function(zintra_add_test_executable exe target dir sources)
  add_executable(${exe} ${sources})
  if(target STREQUAL "zintra_ridizirad")
    set(libraries zintra_ridizirad_all)
  elseif(target STREQUAL "zintra_clients")
    set(libraries zintra_clients zintra_clients_xai)
  else()
    set(libraries ${target})
  endif()
  target_link_libraries(${exe} PRIVATE ${libraries} zintra_test_support zintra_test_main GTest::gmock_main)
  zintra_target_settings(${exe})
  zintra_test_build_settings(${exe})
  # NO_PRETTY_VALUES: a parameterised test is named by its parameter's name only, without the
  # printed parameter (a whole JSON case), which made names of 300 characters and more.
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "ZINTRA_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}/data")
endfunction()

function(zintra_add_package_tests target)
  file(GLOB packages LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/${target}/*")
  foreach(dir IN LISTS packages)
    if(IS_DIRECTORY "${dir}")
      get_filename_component(package "${dir}" NAME)
      file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.cpp")
      if(sources)
        zintra_add_test_executable("test_${target}_${package}" ${target} "${dir}" "${sources}")
      endif()
      file(GLOB subdirs LIST_DIRECTORIES true "${dir}/*")
      foreach(sub IN LISTS subdirs)
        if(IS_DIRECTORY "${sub}")
          get_filename_component(subname "${sub}" NAME)
          file(GLOB_RECURSE sub_sources CONFIGURE_DEPENDS "${sub}/*.cpp")
          if(sub_sources)
            zintra_add_test_executable("test_${target}_${package}_${subname}" ${target} "${sub}" "${sub_sources}")
          endif()
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()
