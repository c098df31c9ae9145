# Node.js as the Node-API host of the Linux build, referenced weakly: a program
# without a host (a C program using the translation library's C interface)
# links and loads both libraries, and under Node.js the references bind to the
# host's functions as before.
#
# Every function that node_api.h declares for this compiler is marked
# "#pragma weak" in a header that each source using Node-API reads first
# (-include). The names come from the preprocessed header at configure time,
# so functions the modules start to call later are covered without a list to
# keep up. The load-time napi_module_register call goes through
# host_registration.cpp, which skips it when there is no host.
#
# Expects VESPER_NODE_API_INCLUDE_DIR and the interface target vesper_node_api.

set(_vesper_weak_dir "${CMAKE_BINARY_DIR}/node_api_weak")
set(_vesper_weak_header "${_vesper_weak_dir}/vesper_weak_node_api.h")
file(MAKE_DIRECTORY "${_vesper_weak_dir}")

# Declarations marked with a word of our own, so that they are easy to find in
# the compiler's output whatever NAPI_EXTERN would expand to.
file(WRITE "${_vesper_weak_dir}/declarations.c" "#include <node_api.h>\n")
execute_process(
  COMMAND "${CMAKE_C_COMPILER}" -E -P -DNAPI_EXTERN=VESPER_NAPI_DECLARATION
          "-I${VESPER_NODE_API_INCLUDE_DIR}" "${_vesper_weak_dir}/declarations.c"
  OUTPUT_VARIABLE _vesper_napi_text
  ERROR_VARIABLE _vesper_napi_errors
  RESULT_VARIABLE _vesper_napi_status)
if(NOT _vesper_napi_status EQUAL 0)
  message(FATAL_ERROR "Preprocessing ${VESPER_NODE_API_INCLUDE_DIR}/node_api.h failed: ${_vesper_napi_errors}")
endif()
string(REGEX REPLACE "__attribute__ *\\(\\([^()]*\\)\\)" "" _vesper_napi_text "${_vesper_napi_text}")
string(REGEX MATCHALL "VESPER_NAPI_DECLARATION[^;(]*[ \t\r\n*](napi|node_api)_[A-Za-z0-9_]+[ \t\r\n]*\\("
       _vesper_napi_declarations "${_vesper_napi_text}")
set(_vesper_napi_names "")
foreach(_declaration IN LISTS _vesper_napi_declarations)
  string(REGEX MATCH "(napi|node_api)_[A-Za-z0-9_]+[ \t\r\n]*\\($" _name "${_declaration}")
  string(REGEX REPLACE "[ \t\r\n]*\\($" "" _name "${_name}")
  list(APPEND _vesper_napi_names "${_name}")
endforeach()
list(REMOVE_DUPLICATES _vesper_napi_names)
list(FIND _vesper_napi_names napi_module_register _vesper_register_index)
list(LENGTH _vesper_napi_names _vesper_napi_count)
if(_vesper_register_index LESS 0 OR _vesper_napi_count LESS 50)
  message(FATAL_ERROR "Found ${_vesper_napi_count} Node-API functions in ${VESPER_NODE_API_INCLUDE_DIR}/node_api.h, "
                      "without napi_module_register: the header's declarations are not in the expected form")
endif()
# The registration call is redirected instead (see host_registration.cpp); a
# weak reference there would leave the redirected call weak and unresolved.
list(REMOVE_ITEM _vesper_napi_names napi_module_register)
list(SORT _vesper_napi_names)

set(_vesper_weak_text "/* Generated from ${VESPER_NODE_API_INCLUDE_DIR}/node_api.h: every Node-API function, referenced weakly. */\n")
string(APPEND _vesper_weak_text "#ifndef VESPER_WEAK_NODE_API_H\n#define VESPER_WEAK_NODE_API_H\n#include <node_api.h>\n")
foreach(_name IN LISTS _vesper_napi_names)
  string(APPEND _vesper_weak_text "#pragma weak ${_name}\n")
endforeach()
string(APPEND _vesper_weak_text "#endif\n")
# Rewritten only when it changes, so that a new configure rebuilds nothing.
set(_vesper_weak_old "")
if(EXISTS "${_vesper_weak_header}")
  file(READ "${_vesper_weak_header}" _vesper_weak_old)
endif()
if(NOT _vesper_weak_old STREQUAL _vesper_weak_text)
  file(WRITE "${_vesper_weak_header}" "${_vesper_weak_text}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${VESPER_NODE_API_INCLUDE_DIR}/node_api.h" "${VESPER_NODE_API_INCLUDE_DIR}/js_native_api.h")

# Node.js looks for napi_register_module_v1 when a library it opens again
# registers nothing (host_registration.cpp).
set(VESPER_HOST_EXPORTS "napi_register_module_v1;")

add_library(vesper_node_api_host STATIC "${CMAKE_CURRENT_LIST_DIR}/host_registration.cpp")
target_include_directories(vesper_node_api_host SYSTEM PRIVATE "${VESPER_NODE_API_INCLUDE_DIR}")
target_compile_options(vesper_node_api INTERFACE "SHELL:-include ${_vesper_weak_header}")
target_link_options(vesper_node_api INTERFACE "-Wl,--wrap=napi_module_register")
target_link_libraries(vesper_node_api INTERFACE vesper_node_api_host)
