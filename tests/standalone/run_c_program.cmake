# Builds translate_numbers.c as a user would, with the C compiler alone against
# the built libraries, and runs it without a Node-API host: the held-out
# phrases of the bundled model must come out as their expected translations,
# and a missing model must fail with the engine's message.
#   cmake -DCC=cc -DC_FLAGS=flag|flag -DEMULATOR=... -DSOURCE=translate_numbers.c
#         -DINCLUDE_DIR=... -DLIB_DIR=... -DMODEL_DIR=... -DWORK_DIR=... -P run_c_program.cmake
cmake_minimum_required(VERSION 3.16)
string(REPLACE "|" ";" c_flags "${C_FLAGS}")
string(REPLACE "|" ";" emulator "${EMULATOR}")

# Four phrases of each target language from the held-out set.
file(STRINGS "${MODEL_DIR}/heldout.tsv" pairs ENCODING UTF-8)
set(languages de zh)
foreach(language IN LISTS languages)
  set(texts_${language} "")
  set(expected_${language} "")
endforeach()
foreach(pair IN LISTS pairs)
  if(pair MATCHES "^>>([a-z]+)<<\t([^\t]+)\t([^\t]+)$" AND CMAKE_MATCH_1 IN_LIST languages)
    set(language "${CMAKE_MATCH_1}")
    list(LENGTH texts_${language} taken)
    if(taken LESS 4)
      list(APPEND texts_${language} "${CMAKE_MATCH_2}")
      string(APPEND expected_${language} "${CMAKE_MATCH_3}\n")
    endif()
  endif()
endforeach()

# How a user may build and run it: with a run path to the libraries, with
# LD_LIBRARY_PATH instead, and with every reference bound at start-up
# (LD_BIND_NOW). ONNX Runtime is found through the translation library's own
# run path in every case.
set(cases rpath library_path bind_now)
set(rpath_link "-Wl,-rpath,${LIB_DIR}")
set(rpath_env "")
set(library_path_link "")
set(library_path_env "LD_LIBRARY_PATH=${LIB_DIR}")
set(bind_now_link "-Wl,-rpath,${LIB_DIR}")
set(bind_now_env "LD_BIND_NOW=1")

function(run_program name env)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${env} ${emulator} "${WORK_DIR}/${name}/translate_numbers" ${ARGN}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status TIMEOUT 120)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
  set(status "${status}" PARENT_SCOPE)
endfunction()

foreach(name IN LISTS cases)
  file(MAKE_DIRECTORY "${WORK_DIR}/${name}")
  execute_process(
    COMMAND "${CC}" ${c_flags} "${SOURCE}" "-I${INCLUDE_DIR}" "-L${LIB_DIR}" -Wl,--no-as-needed -lvesper_translate -lvesper_pcm
            ${${name}_link}
            -o "${WORK_DIR}/${name}/translate_numbers"
    RESULT_VARIABLE status ERROR_VARIABLE err TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: building the program failed (${status}): ${err}")
  endif()
  foreach(language IN LISTS languages)
    run_program(${name} "${${name}_env}" "${MODEL_DIR}" ">>${language}<<" ${texts_${language}})
    if(NOT status EQUAL 0 OR NOT out STREQUAL expected_${language})
      message(FATAL_ERROR "${name} >>${language}<<: exit ${status}\nexpected:\n${expected_${language}}got:\n${out}${err}")
    endif()
  endforeach()
  message(STATUS "${name}: 8 held-out phrases translated")
endforeach()

run_program(rpath "" "${WORK_DIR}/no_model" ">>de<<" "seven")
if(NOT status EQUAL 1 OR NOT err STREQUAL "打不开分词器: ${WORK_DIR}/no_model/tokenizer.json\n" OR NOT out STREQUAL "")
  message(FATAL_ERROR "missing model: exit ${status}, stdout [${out}], stderr [${err}]")
endif()
