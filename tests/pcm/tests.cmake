# The audio PCM decoder's phases on hand-made buffers, and its open and read
# loop over the fake media layer (linked in place of the FFmpeg one).
add_executable(pcm_unit_tests pcm/test_convert_buffer.cpp)
target_link_libraries(pcm_unit_tests PRIVATE vesper_pcm_core vesper_platform_media vesper_platform_log
                      GTest::gtest_main)
gtest_discover_tests(pcm_unit_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

add_executable(pcm_fake_media_tests pcm/test_fake_media.cpp fakes/fake_media.cpp support/test_files.cpp)
target_include_directories(pcm_fake_media_tests PRIVATE fakes support)
target_link_libraries(pcm_fake_media_tests PRIVATE vesper_pcm_core vesper_platform_log GTest::gtest_main)
gtest_discover_tests(pcm_fake_media_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
