# OpenHarmony NDK build (taken when the NDK's ohos.toolchain.cmake sets OHOS):
# the platform's Node-API host, media libraries and HiLog; ONNX Runtime for
# arm64-v8a shipped with the app under VESPER_ORT_DIR.
set(VESPER_ORT_DIR "" CACHE PATH "Directory holding libonnxruntime.so for the device")
set(VESPER_ORT_INCLUDE_DIR "" CACHE PATH "Directory holding onnxruntime_c_api.h")
add_library(vesper_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(vesper_onnxruntime PROPERTIES IMPORTED_LOCATION "${VESPER_ORT_DIR}/libonnxruntime.so")
add_library(vesper_onnxruntime_headers INTERFACE)
target_include_directories(vesper_onnxruntime_headers SYSTEM INTERFACE "${VESPER_ORT_INCLUDE_DIR}")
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
