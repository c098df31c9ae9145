# The libraries outside this build's own targets: a C program built with the C
# compiler alone that runs them without a Node-API host, the check that they
# reference the host only weakly, and entry/src/main/cpp configured and built
# on its own as DevEco Studio does.
set(_standalone_dir "${CMAKE_CURRENT_LIST_DIR}")
set(_standalone_libraries "$<TARGET_FILE:vesper_translate>|$<TARGET_FILE:vesper_pcm>")

add_test(NAME host_references_weak
  COMMAND ${CMAKE_COMMAND} "-DNM=${CMAKE_NM}" "-DLIBRARIES=${_standalone_libraries}"
          -P "${_standalone_dir}/check_weak_host.cmake")
set_tests_properties(host_references_weak PROPERTIES TIMEOUT 120)

# The system's cc, as a user would call it. The sanitizer build's libraries need
# the sanitizers' runtime first in the process, so there the program is built
# by the same compiler with the same sanitizers.
if(CMAKE_CROSSCOMPILING)
  set(_c_program_cc "${CMAKE_C_COMPILER}")
else()
  find_program(VESPER_SYSTEM_CC NAMES cc)
  set(_c_program_cc "${VESPER_SYSTEM_CC}")
endif()
set(_c_program_flags "-Wall|-Wextra|-Werror")
if(VESPER_SANITIZE)
  set(_c_program_cc "${CMAKE_C_COMPILER}")
  string(APPEND _c_program_flags "|-fsanitize=address,undefined|-fno-sanitize-recover=all")
  if(CMAKE_C_COMPILER_ID MATCHES "Clang")
    string(APPEND _c_program_flags "|-shared-libasan")
  endif()
endif()
string(REPLACE ";" "|" _c_program_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
if(_c_program_cc)
  add_test(NAME c_program_without_host
    COMMAND ${CMAKE_COMMAND} "-DCC=${_c_program_cc}" "-DC_FLAGS=${_c_program_flags}"
            "-DEMULATOR=${_c_program_emulator}" "-DSOURCE=${_standalone_dir}/translate_numbers.c"
            "-DINCLUDE_DIR=${CMAKE_SOURCE_DIR}/entry/src/main/cpp/translate"
            "-DLIB_DIR=$<TARGET_FILE_DIR:vesper_translate>" "-DMODEL_DIR=${VESPER_MODEL_DIR}"
            "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/c_program" -P "${_standalone_dir}/run_c_program.cmake")
  set_tests_properties(c_program_without_host PROPERTIES TIMEOUT 300)
endif()

# A build check, not a run: made once, by the plain native build. The
# sanitizer, cross and other variant builds (-DVESPER_CHECK_ENTRY_ALONE=OFF)
# leave it to that one.
option(VESPER_CHECK_ENTRY_ALONE "Test that entry/src/main/cpp configures and builds on its own" ON)
if(VESPER_CHECK_ENTRY_ALONE AND NOT VESPER_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME entry_builds_alone
    COMMAND ${CMAKE_COMMAND} "-DSOURCE_DIR=${CMAKE_SOURCE_DIR}/entry/src/main/cpp"
            "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/entry_alone" "-DGENERATOR=${CMAKE_GENERATOR}"
            "-DC_COMPILER=${CMAKE_C_COMPILER}" "-DCXX_COMPILER=${CMAKE_CXX_COMPILER}"
            "-DTOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}" "-DNM=${CMAKE_NM}"
            "-DREFERENCE_LIBRARIES=${_standalone_libraries}" "-DCHECK_WEAK=${_standalone_dir}/check_weak_host.cmake"
            -P "${_standalone_dir}/build_entry_alone.cmake")
  set_tests_properties(entry_builds_alone PROPERTIES TIMEOUT 1200)
endif()

# The install tree as a C library's users meet it: pkg-config and
# find_package(Vesper) against `cmake --install`. Native plain builds only
# (a sanitizer build's libraries need its runtime loaded first).
if(NOT CMAKE_CROSSCOMPILING AND NOT VESPER_SANITIZE AND NOT VESPER_TSAN AND _c_program_cc)
  add_test(NAME installed_library_with_pkg_config_and_cmake
    COMMAND ${CMAKE_COMMAND} "-DBUILD_DIR=${CMAKE_BINARY_DIR}" "-DREADME=${CMAKE_SOURCE_DIR}/README.md"
            "-DCC=${_c_program_cc}" "-DGENERATOR=${CMAKE_GENERATOR}" "-DMODEL_DIR=${VESPER_MODEL_DIR}"
            "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/installed" "-DREADELF=${CMAKE_READELF}"
            -P "${_standalone_dir}/install_and_use.cmake")
  set_tests_properties(installed_library_with_pkg_config_and_cmake PROPERTIES TIMEOUT 300)
endif()
