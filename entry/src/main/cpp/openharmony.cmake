# OpenHarmony NDK build (taken when the NDK's ohos.toolchain.cmake sets OHOS):
# the platform's Node-API host (libace_napi.z.so), media libraries and HiLog
# from the SDK's sysroot; ONNX Runtime for the device shipped with the app.
#
# VESPER_ORT_DIR is the folder holding libonnxruntime.so for the ABI being
# built, VESPER_ORT_INCLUDE_DIR the folder holding onnxruntime_c_api.h.
# Relative paths are taken from the module folder (entry/): by default
# libs/<ABI>, from which DevEco Studio packages prebuilt libraries into the
# app, and src/main/cpp/third_party/onnxruntime/include.
get_filename_component(_vesper_module_dir "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT OHOS_ARCH)
  set(OHOS_ARCH arm64-v8a)
endif()
set(VESPER_ORT_DIR "libs/${OHOS_ARCH}" CACHE STRING
    "Folder holding libonnxruntime.so for the device, absolute or relative to the module folder")
set(VESPER_ORT_INCLUDE_DIR "src/main/cpp/third_party/onnxruntime/include" CACHE STRING
    "Folder holding onnxruntime_c_api.h, absolute or relative to the module folder")
get_filename_component(_vesper_ort_dir "${VESPER_ORT_DIR}" ABSOLUTE BASE_DIR "${_vesper_module_dir}")
get_filename_component(_vesper_ort_include_dir "${VESPER_ORT_INCLUDE_DIR}" ABSOLUTE BASE_DIR "${_vesper_module_dir}")
if(NOT EXISTS "${_vesper_ort_dir}/libonnxruntime.so" OR NOT EXISTS "${_vesper_ort_include_dir}/onnxruntime_c_api.h")
  message(FATAL_ERROR
    "ONNX Runtime for ${OHOS_ARCH} not found: put libonnxruntime.so in ${_vesper_ort_dir} and onnxruntime_c_api.h "
    "in ${_vesper_ort_include_dir}, or name other folders with -DVESPER_ORT_DIR=... -DVESPER_ORT_INCLUDE_DIR=... "
    "(externalNativeOptions.arguments in entry/build-profile.json5)")
endif()
add_library(vesper_onnxruntime SHARED IMPORTED GLOBAL)
# Linked by name (-lonnxruntime), so that the libraries need "libonnxruntime.so"
# (or the runtime's own soname) and never the path it had on the build machine.
set_target_properties(vesper_onnxruntime PROPERTIES
  IMPORTED_LOCATION "${_vesper_ort_dir}/libonnxruntime.so"
  IMPORTED_NO_SONAME TRUE)
add_library(vesper_onnxruntime_headers INTERFACE)
target_include_directories(vesper_onnxruntime_headers SYSTEM INTERFACE "${_vesper_ort_include_dir}")
target_link_libraries(vesper_onnxruntime INTERFACE vesper_onnxruntime_headers)
add_library(vesper_node_api INTERFACE)
target_link_libraries(vesper_node_api INTERFACE ace_napi.z)
# The SDK's sysroot holds the media and HiLog headers.
add_library(vesper_platform_headers INTERFACE)
add_library(vesper_platform_log INTERFACE)
target_link_libraries(vesper_platform_log INTERFACE hilog_ndk.z)
add_library(vesper_platform_media INTERFACE)
target_link_libraries(vesper_platform_media INTERFACE native_media_codecbase native_media_core native_media_acodec
                      native_media_avdemuxer native_media_avsource)
set(VESPER_ORT_RPATH "$ORIGIN")

# The host schedules Promise work by its quality-of-service class.
add_compile_definitions(VESPER_OHOS_NAPI=1)
