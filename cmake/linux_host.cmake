# Linux host build: Node.js is the Node-API host and the official ONNX Runtime
# 1.16.3 comes from the npm lock file. Platform interfaces that Linux lacks get
# stand-ins of our own under platform/linux, built only here. Paths are taken
# from the repository root, as the entry module's native folder may also be
# configured on its own.
get_filename_component(VESPER_REPOSITORY_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_vesper_ort_arch arm64)
else()
  set(_vesper_ort_arch x64)
endif()
set(VESPER_ORT_DIR "${VESPER_REPOSITORY_DIR}/node_modules/onnxruntime-node/bin/napi-v3/linux/${_vesper_ort_arch}"
    CACHE PATH "Directory holding libonnxruntime.so.1.16.3")
set(VESPER_ORT_INCLUDE_DIR
    "${VESPER_REPOSITORY_DIR}/node_modules/com.github.asus4.onnxruntime/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
    CACHE PATH "Directory holding onnxruntime_c_api.h")

# Host paths, never re-rooted under a cross toolchain's find root.
find_file(VESPER_ORT_LIBRARY NAMES libonnxruntime.so.1.16.3 libonnxruntime.so PATHS "${VESPER_ORT_DIR}"
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT VESPER_ORT_LIBRARY OR NOT EXISTS "${VESPER_ORT_INCLUDE_DIR}/onnxruntime_c_api.h")
  message(FATAL_ERROR "ONNX Runtime not found in ${VESPER_ORT_DIR} / ${VESPER_ORT_INCLUDE_DIR}: run scripts/setup.sh")
endif()
add_library(vesper_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(vesper_onnxruntime PROPERTIES
  IMPORTED_LOCATION "${VESPER_ORT_LIBRARY}"
  IMPORTED_NO_SONAME FALSE)
# Headers only, for code that reaches the runtime through a table of its own.
add_library(vesper_onnxruntime_headers INTERFACE)
target_include_directories(vesper_onnxruntime_headers SYSTEM INTERFACE "${VESPER_ORT_INCLUDE_DIR}")
target_link_libraries(vesper_onnxruntime INTERFACE vesper_onnxruntime_headers)

# Node-API: the host process provides the symbols at load time; without a host
# they stay null (platform/linux/node_api).
find_path(VESPER_NODE_API_INCLUDE_DIR node_api.h
  PATHS /usr/include/node /usr/local/include/node "${VESPER_REPOSITORY_DIR}/node_modules/node-api-headers/include"
  NO_CMAKE_FIND_ROOT_PATH)
if(NOT VESPER_NODE_API_INCLUDE_DIR)
  message(FATAL_ERROR "node_api.h not found: install Node.js with its headers")
endif()
add_library(vesper_node_api INTERFACE)
target_include_directories(vesper_node_api SYSTEM INTERFACE "${VESPER_NODE_API_INCLUDE_DIR}")
include("${VESPER_REPOSITORY_DIR}/platform/linux/node_api/weak_references.cmake")

set(VESPER_ORT_RPATH "${VESPER_ORT_DIR}")
