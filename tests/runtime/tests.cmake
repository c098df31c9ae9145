# Tests against the real ONNX Runtime with the bundled model and the ONNX
# fixtures, and the same phases under the failing runtime table.
set(_runtime_defs
  VESPER_MODEL_DIR="${VESPER_MODEL_DIR}"
  VESPER_FIXTURE_DIR="${VESPER_FIXTURE_DIR}"
  VESPER_REFERENCE_4X32_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures/reference_4x32"
  VESPER_ORT_LIBRARY_PATH="${VESPER_ORT_LIBRARY}"
  VESPER_TEST_SAMPLE_EVERY=${VESPER_TEST_SAMPLE_EVERY})

add_library(vesper_runtime_support STATIC runtime/runtime_support.cpp)
target_link_libraries(vesper_runtime_support PUBLIC vesper_test_support vesper_translate_core GTest::gtest)
target_include_directories(vesper_runtime_support PUBLIC runtime)
target_compile_definitions(vesper_runtime_support PUBLIC ${_runtime_defs})

add_executable(translate_runtime_tests
  runtime/test_sessions.cpp
  runtime/test_translation.cpp
  runtime/test_decoder_fixtures.cpp
  runtime/test_file_kinds.cpp
  runtime/test_locale.cpp
  runtime/test_batch_translation.cpp
  runtime/test_open_from_buffers.cpp
  runtime/test_external_data.cpp
  runtime/test_mapped_route.cpp
  runtime/test_document_translation.cpp
  runtime/test_cancel.cpp)
target_link_libraries(translate_runtime_tests PRIVATE vesper_runtime_support vesper_onnxruntime GTest::gtest_main)
set_target_properties(translate_runtime_tests PROPERTIES BUILD_RPATH "${VESPER_ORT_RPATH}")
gtest_discover_tests(translate_runtime_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)

# The engine's objects with fake_ort.cpp in place of the runtime library, and
# the script modules' registry of live handles.
add_executable(translate_fake_runtime_tests fakes/fake_ort.cpp fakes/test_fake_runtime.cpp runtime/test_batch_failures.cpp
               runtime/test_beam_failures.cpp
               ${CMAKE_SOURCE_DIR}/entry/src/main/cpp/napi/handle_registry.cpp)
target_include_directories(translate_fake_runtime_tests PRIVATE fakes ${CMAKE_SOURCE_DIR}/entry/src/main/cpp/napi)
target_link_libraries(translate_fake_runtime_tests PRIVATE vesper_runtime_support vesper_onnxruntime_headers
                      GTest::gtest_main ${CMAKE_DL_LIBS})
gtest_discover_tests(translate_fake_runtime_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)

# How model files reach the runtime, under the counting table.
add_executable(translate_session_route_tests fakes/fake_ort.cpp runtime/test_session_routes.cpp)
target_include_directories(translate_session_route_tests PRIVATE fakes)
target_link_libraries(translate_session_route_tests PRIVATE vesper_runtime_support vesper_onnxruntime_headers
                      GTest::gtest_main ${CMAKE_DL_LIBS})
gtest_discover_tests(translate_session_route_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)

# The engine tools, which the script-side tests run against independent
# references; they read their input lines and open their engines through one
# helper (vesper_engine_tool_input).
add_executable(engine_token_ids runtime/engine_token_ids.cpp)
target_link_libraries(engine_token_ids PRIVATE vesper_engine_tool_input vesper_translate_core vesper_onnxruntime)
set_target_properties(engine_token_ids PROPERTIES BUILD_RPATH "${VESPER_ORT_RPATH}")

add_executable(engine_encoder_states runtime/engine_encoder_states.cpp)
target_link_libraries(engine_encoder_states PRIVATE vesper_engine_tool_input vesper_translate_core vesper_onnxruntime)
set_target_properties(engine_encoder_states PROPERTIES BUILD_RPATH "${VESPER_ORT_RPATH}")

add_executable(engine_beam_token_ids runtime/engine_beam_token_ids.cpp)
target_link_libraries(engine_beam_token_ids PRIVATE vesper_engine_tool_input vesper_translate_core vesper_onnxruntime)
set_target_properties(engine_beam_token_ids PROPERTIES BUILD_RPATH "${VESPER_ORT_RPATH}")

add_executable(engine_batch_token_ids runtime/engine_batch_token_ids.cpp)
target_link_libraries(engine_batch_token_ids PRIVATE vesper_engine_tool_input vesper_translate_core vesper_onnxruntime)
set_target_properties(engine_batch_token_ids PROPERTIES BUILD_RPATH "${VESPER_ORT_RPATH}")
