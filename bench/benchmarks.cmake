# The benchmarks of bench/, built with the tests (tests/CMakeLists.txt
# includes this file, so the binaries land in <build>/tests/) and never run by
# CTest: speed and memory are shown by bench/run.sh, not by timed tests.
set(_bench_dir "${CMAKE_SOURCE_DIR}/bench")

# Google Benchmark: the engine's phases.
if(benchmark_FOUND)
  foreach(bench vocabulary segmentation)
    add_executable(bench_${bench} ${_bench_dir}/${bench}.cpp)
    target_link_libraries(bench_${bench} PRIVATE vesper_test_support vesper_translate_core vesper_onnxruntime
                          benchmark::benchmark_main)
    set_target_properties(bench_${bench} PROPERTIES BUILD_RPATH "${VESPER_ORT_RPATH}")
  endforeach()
  add_executable(bench_translation ${_bench_dir}/translation.cpp)
  target_link_libraries(bench_translation PRIVATE vesper_translate_core vesper_onnxruntime benchmark::benchmark_main)
  target_compile_definitions(bench_translation PRIVATE VESPER_MODEL_DIR="${VESPER_MODEL_DIR}")
  set_target_properties(bench_translation PROPERTIES BUILD_RPATH "${VESPER_ORT_RPATH}")
  # The audio conversion on the caller's thread, picked and filtered.
  add_executable(bench_pcm_convert ${_bench_dir}/pcm_convert.cpp)
  target_link_libraries(bench_pcm_convert PRIVATE vesper_pcm_core vesper_platform_media vesper_platform_log
                        benchmark::benchmark_main)
endif()

# Whole processes on the full-size model. bench_translate_memory: open time,
# translation time, resident memory, and (through run_timer.cpp, which stands
# in for the runtime's OrtGetApiBase) the time inside Run.
add_executable(bench_translate_memory ${_bench_dir}/translate_memory.cpp ${_bench_dir}/run_timer.cpp)
target_link_libraries(bench_translate_memory PRIVATE vesper_translate_core vesper_onnxruntime_headers ${CMAKE_DL_LIBS})
target_compile_definitions(bench_translate_memory PRIVATE VESPER_ORT_LIBRARY_PATH="${VESPER_ORT_LIBRARY}")
# bench_cancel_latency: a cancel from another thread against the time of one decoder step.
add_executable(bench_cancel_latency ${_bench_dir}/cancel_latency.cpp ${_bench_dir}/run_timer.cpp)
target_link_libraries(bench_cancel_latency PRIVATE vesper_translate_core vesper_onnxruntime_headers Threads::Threads
                      ${CMAKE_DL_LIBS})
target_compile_definitions(bench_cancel_latency PRIVATE VESPER_ORT_LIBRARY_PATH="${VESPER_ORT_LIBRARY}")
# bench_cache_gain: the engine's cached decoder beside the prefix recomputed at every step.
add_executable(bench_cache_gain ${_bench_dir}/cache_gain.cpp)
target_link_libraries(bench_cache_gain PRIVATE vesper_translate_core vesper_onnxruntime)
set_target_properties(bench_cache_gain PROPERTIES BUILD_RPATH "${VESPER_ORT_RPATH}")
# bench_batch_translate: batched translation beside one by one, with the peak memory of each batch size.
add_executable(bench_batch_translate ${_bench_dir}/batch_translate.cpp)
target_link_libraries(bench_batch_translate PRIVATE vesper_translate_core vesper_onnxruntime)
set_target_properties(bench_batch_translate PROPERTIES BUILD_RPATH "${VESPER_ORT_RPATH}")
# bench_document_translate: a 200-sentence document beside its sentences one by one.
add_executable(bench_document_translate ${_bench_dir}/document_translate.cpp)
target_link_libraries(bench_document_translate PRIVATE vesper_translate_core vesper_onnxruntime)
set_target_properties(bench_document_translate PROPERTIES BUILD_RPATH "${VESPER_ORT_RPATH}")
# bench_beam_batch: several texts in one beam search beside each text searched alone.
add_executable(bench_beam_batch ${_bench_dir}/beam_batch.cpp)
target_link_libraries(bench_beam_batch PRIVATE vesper_translate_core vesper_onnxruntime)
set_target_properties(bench_beam_batch PROPERTIES BUILD_RPATH "${VESPER_ORT_RPATH}")
