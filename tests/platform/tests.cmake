# The Linux media layer over FFmpeg, checked against the ffmpeg command on
# files it makes at test time.
find_program(VESPER_FFMPEG_COMMAND ffmpeg REQUIRED)
find_program(VESPER_FFPROBE_COMMAND ffprobe REQUIRED)

add_executable(media_layer_tests ${CMAKE_CURRENT_LIST_DIR}/test_media_layer.cpp)
target_link_libraries(media_layer_tests PRIVATE vesper_platform_media GTest::gtest_main)
target_compile_definitions(media_layer_tests PRIVATE
  VESPER_FFMPEG="${VESPER_FFMPEG_COMMAND}"
  VESPER_FFPROBE="${VESPER_FFPROBE_COMMAND}"
  VESPER_MEDIA_TEST_DIR="${CMAKE_CURRENT_BINARY_DIR}/media_layer_files")
if(CMAKE_CROSSCOMPILING)
  # The ffmpeg command the samples are compared with is the build host's.
  target_compile_definitions(media_layer_tests PRIVATE VESPER_FFMPEG_OF_ANOTHER_ARCH)
endif()
gtest_discover_tests(media_layer_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

# The range I/O under every source, on a scratch file of known bytes.
add_executable(fd_range_tests ${CMAKE_CURRENT_LIST_DIR}/test_fd_range.cpp)
target_include_directories(fd_range_tests PRIVATE ${CMAKE_SOURCE_DIR}/platform/linux/media)
target_link_libraries(fd_range_tests PRIVATE vesper_platform_media GTest::gtest_main)
gtest_discover_tests(fd_range_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
