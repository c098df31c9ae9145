# Fails unless every Node-API function a library calls is a weak reference, so
# that a program without a Node-API host can link and load it: no strong
# undefined napi_* or node_api_* name, and napi_module_register among the weak
# ones (the registration at load time).
#   cmake -DNM=nm -DLIBRARIES=a.so|b.so -P check_weak_host.cmake
cmake_minimum_required(VERSION 3.16)
string(REPLACE "|" ";" libraries "${LIBRARIES}")
foreach(library IN LISTS libraries)
  execute_process(COMMAND "${NM}" -D --undefined-only "${library}"
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${library}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
  set(strong "")
  set(weak "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ *([A-Za-z]) ((napi|node_api)_[A-Za-z0-9_]+)")
      if(CMAKE_MATCH_1 STREQUAL "U")
        list(APPEND strong "${CMAKE_MATCH_2}")
      else()
        list(APPEND weak "${CMAKE_MATCH_2}")
      endif()
    endif()
  endforeach()
  if(strong)
    message(FATAL_ERROR "${library} needs the Node-API host for [${strong}]: a program without a host cannot link it")
  endif()
  if(NOT "napi_module_register" IN_LIST weak)
    message(FATAL_ERROR "${library} has no weak reference to napi_module_register: [${weak}]")
  endif()
  list(LENGTH weak count)
  message(STATUS "${library}: ${count} weak Node-API references, none strong")
endforeach()
