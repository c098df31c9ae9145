# Configures and builds entry/src/main/cpp on its own, as DevEco Studio does
# (here with the Linux host settings), in a fresh folder. Both libraries must
# come out exporting the same names as those of the repository's build, with
# weak Node-API references.
#   cmake -DSOURCE_DIR=entry/src/main/cpp -DWORK_DIR=... -DGENERATOR=... -DC_COMPILER=... -DCXX_COMPILER=...
#         [-DTOOLCHAIN_FILE=...] -DNM=nm -DREFERENCE_LIBRARIES=a.so|b.so -DCHECK_WEAK=check_weak_host.cmake
#         -P build_entry_alone.cmake
cmake_minimum_required(VERSION 3.16)
file(REMOVE_RECURSE "${WORK_DIR}")
set(configure_args -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" -DCMAKE_BUILD_TYPE=Debug -DVESPER_WERROR=ON)
if(TOOLCHAIN_FILE)
  list(APPEND configure_args "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" ${configure_args}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring ${SOURCE_DIR} alone failed (${status}):\n${out}${err}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}" --parallel 4
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 900)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building ${SOURCE_DIR} alone failed (${status}):\n${out}${err}")
endif()

# The dynamic symbols a library defines, sorted.
function(library_facts library out_var)
  execute_process(COMMAND "${NM}" -D --defined-only "${library}" OUTPUT_VARIABLE symbols RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${library}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" lines "${symbols}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  list(SORT names)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

string(REPLACE "|" ";" references "${REFERENCE_LIBRARIES}")
set(built "")
foreach(reference IN LISTS references)
  get_filename_component(file_name "${reference}" NAME)
  set(library "${WORK_DIR}/lib/${file_name}")
  if(NOT EXISTS "${library}")
    message(FATAL_ERROR "building ${SOURCE_DIR} alone made no ${file_name} in ${WORK_DIR}/lib")
  endif()
  library_facts("${library}" alone)
  library_facts("${reference}" expected)
  if(NOT alone STREQUAL expected)
    message(FATAL_ERROR "${file_name} built alone exports [${alone}], the repository's build [${expected}]")
  endif()
  list(APPEND built "${library}")
endforeach()

string(REPLACE ";" "|" built "${built}")
execute_process(COMMAND "${CMAKE_COMMAND}" "-DNM=${NM}" "-DLIBRARIES=${built}" -P "${CHECK_WEAK}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${out}${err}")
endif()
message(STATUS "${SOURCE_DIR} configured and built alone in ${WORK_DIR}")
