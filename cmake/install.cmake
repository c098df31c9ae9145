# The Linux build installed as a C library: `cmake --install BUILD --prefix P`
# (DESTDIR is honoured) puts into P
#   include/vesper_translator.h
#   lib/libvesper_translate.so.VERSION with its soname link .so.MAJOR and its
#     link name .so; the same for libvesper_pcm
#   lib/libonnxruntime.so.1.16.3, the runtime the build linked, under its
#     soname (VESPER_INSTALL_RUNTIME)
#   lib/pkgconfig/vesper-translate.pc and vesper-pcm.pc
#   lib/cmake/Vesper/, the CMake package: find_package(Vesper) gives the
#     targets Vesper::translate and Vesper::pcm
# Every file refers to the others by relative paths, so the tree may be moved
# or staged under DESTDIR. The installed libraries carry no path of the build
# machine: the translation library finds the runtime beside itself ($ORIGIN),
# or, with VESPER_INSTALL_RUNTIME off, where the dynamic loader looks
# (ldconfig's folders, LD_LIBRARY_PATH).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(VESPER_INSTALL_RUNTIME "Install the ONNX Runtime library the build links beside the installed libraries" ON)

set_target_properties(vesper_translate PROPERTIES EXPORT_NAME translate)
set_target_properties(vesper_pcm PROPERTIES EXPORT_NAME pcm INSTALL_RPATH "")
target_include_directories(vesper_translate INTERFACE "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

if(VESPER_INSTALL_RUNTIME)
  set_target_properties(vesper_translate PROPERTIES INSTALL_RPATH "$ORIGIN")
  # Installed under the name the translation library needs: the runtime's soname.
  get_filename_component(_vesper_ort_file "${VESPER_ORT_LIBRARY}" REALPATH)
  get_filename_component(_vesper_ort_soname "${VESPER_ORT_LIBRARY}" NAME)
  if(CMAKE_READELF)
    execute_process(COMMAND "${CMAKE_READELF}" -d "${_vesper_ort_file}" OUTPUT_VARIABLE _vesper_ort_dynamic
                    RESULT_VARIABLE _vesper_readelf_status)
    if(_vesper_readelf_status EQUAL 0 AND _vesper_ort_dynamic MATCHES "\\(SONAME\\)[^[]*\\[([^]]+)\\]")
      set(_vesper_ort_soname "${CMAKE_MATCH_1}")
    endif()
  endif()
  install(FILES "${_vesper_ort_file}" DESTINATION "${CMAKE_INSTALL_LIBDIR}" RENAME "${_vesper_ort_soname}"
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
else()
  set_target_properties(vesper_translate PROPERTIES INSTALL_RPATH "")
endif()

install(TARGETS vesper_translate vesper_pcm EXPORT VesperTargets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES "${VESPER_REPOSITORY_DIR}/entry/src/main/cpp/translate/vesper_translator.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

# pkg-config files that find the tree from their own folder (${pcfiledir}).
function(vesper_relative_dir dir out_var)
  if(IS_ABSOLUTE "${dir}")
    set(${out_var} "${dir}" PARENT_SCOPE)
  else()
    set(${out_var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VESPER_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _vesper_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" _vesper_up "${_vesper_up}")
  set(VESPER_PC_PREFIX "\${pcfiledir}/${_vesper_up}")
endif()
vesper_relative_dir("${CMAKE_INSTALL_LIBDIR}" VESPER_PC_LIBDIR)
vesper_relative_dir("${CMAKE_INSTALL_INCLUDEDIR}" VESPER_PC_INCLUDEDIR)
foreach(package vesper-translate vesper-pcm)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/install/${package}.pc.in" "${CMAKE_BINARY_DIR}/install/${package}.pc" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/install/${package}.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endforeach()

# The CMake package.
set(_vesper_package_dir "${CMAKE_INSTALL_LIBDIR}/cmake/Vesper")
install(EXPORT VesperTargets NAMESPACE Vesper:: DESTINATION "${_vesper_package_dir}")
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/install/VesperConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/install/VesperConfig.cmake" INSTALL_DESTINATION "${_vesper_package_dir}")
write_basic_package_version_file("${CMAKE_BINARY_DIR}/install/VesperConfigVersion.cmake"
  VERSION "${VESPER_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/install/VesperConfig.cmake" "${CMAKE_BINARY_DIR}/install/VesperConfigVersion.cmake"
        DESTINATION "${_vesper_package_dir}")
