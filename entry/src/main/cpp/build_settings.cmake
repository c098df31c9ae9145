# Compile settings of both libraries, read by the repository's root
# CMakeLists.txt and by this folder's CMakeLists.txt when it is configured on
# its own (DevEco Studio does, with the OpenHarmony toolchain).
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
# DevEco Studio names its own output folder, from which it packages the
# libraries; elsewhere they go to lib/ of the build folder.
if(NOT CMAKE_LIBRARY_OUTPUT_DIRECTORY)
  set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")
endif()
# Only the names marked VESPER_API (and the module registrations) are exported.
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

add_compile_options(-Wall -Wextra -Wshadow -Wno-missing-field-initializers)
option(VESPER_WERROR "Treat warnings as errors" OFF)
if(VESPER_WERROR)
  add_compile_options(-Werror)
endif()

# The libraries' version, as the translation library's public header states it
# (VESPER_TRANSLATOR_VERSION): the C and script version queries, the Linux
# build's file names (libvesper_translate.so.MAJOR) and its install's
# pkg-config and CMake package files all give this one.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/translate/vesper_translator.h" _vesper_version_line
     REGEX "^#define VESPER_TRANSLATOR_VERSION \"[0-9]+\\.[0-9]+\\.[0-9]+\"$")
if(NOT _vesper_version_line MATCHES "\"(([0-9]+)\\.[0-9]+\\.[0-9]+)\"")
  message(FATAL_ERROR "no VESPER_TRANSLATOR_VERSION \"MAJOR.MINOR.PATCH\" in translate/vesper_translator.h")
endif()
set(VESPER_VERSION "${CMAKE_MATCH_1}")
set(VESPER_VERSION_MAJOR "${CMAKE_MATCH_2}")
