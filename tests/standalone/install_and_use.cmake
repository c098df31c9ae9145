# Installs the build under DESTDIR with another prefix, as a packager would,
# checks the installed tree (versioned sonames and their links, no run path
# into the build machine), then builds the README's C example against it twice,
# as its users would: with `pkg-config --cflags --libs vesper-translate`, and
# as a CMake project through find_package(Vesper). Both programs must print
# the library's version and translate held-out phrases of the bundled model,
# with the libraries and the runtime loaded from the installed tree.
#   cmake -DBUILD_DIR=... -DREADME=README.md -DCC=cc -DGENERATOR=... -DMODEL_DIR=...
#         -DWORK_DIR=... -DREADELF=readelf -P install_and_use.cmake
cmake_minimum_required(VERSION 3.16)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(prefix_path /opt/vesper)
set(root "${WORK_DIR}/stage${prefix_path}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}: exit ${status}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# The environment of a user's shell: nothing pointing into the build.
set(clean_env --unset=LD_LIBRARY_PATH --unset=LD_PRELOAD --unset=CMAKE_PREFIX_PATH)
run("${CMAKE_COMMAND}" -E env ${clean_env} "DESTDIR=${WORK_DIR}/stage"
    "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix_path}")

# The installed tree.
file(READ "${BUILD_DIR}/CMakeCache.txt" cache)
string(REGEX MATCH "VESPER_ORT_LIBRARY:FILEPATH=[^\n]*" ort_entry "${cache}")
foreach(library vesper_translate vesper_pcm)
  file(GLOB real "${root}/lib/lib${library}.so.*.*.*")
  list(LENGTH real count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "want one lib${library}.so.X.Y.Z in ${root}/lib, have [${real}]")
  endif()
  get_filename_component(real_name "${real}" NAME)
  string(REGEX MATCH "^lib${library}\\.so\\.([0-9]+)" major_name "${real_name}")
  foreach(link "${major_name}" "lib${library}.so")
    if(NOT IS_SYMLINK "${root}/lib/${link}")
      message(FATAL_ERROR "${root}/lib/${link} is not a link")
    endif()
    get_filename_component(target "${root}/lib/${link}" REALPATH)
    if(NOT target STREQUAL real)
      message(FATAL_ERROR "${link} leads to ${target}, not ${real}")
    endif()
  endforeach()
  run("${READELF}" -d "${real}")
  if(NOT out MATCHES "\\(SONAME\\)[^\n]*\\[${major_name}\\]")
    message(FATAL_ERROR "${real_name}: soname is not ${major_name}:\n${out}")
  endif()
  string(REGEX MATCHALL "\\((RPATH|RUNPATH)\\)[^\n]*" paths "${out}")
  foreach(path IN LISTS paths)
    if(NOT path MATCHES "\\[\\$ORIGIN\\]$")
      message(FATAL_ERROR "${real_name} has a run path other than \$ORIGIN: ${path}")
    endif()
  endforeach()
  message(STATUS "${real_name}: soname ${major_name}, run path [${paths}]")
endforeach()
if(NOT EXISTS "${root}/include/vesper_translator.h")
  message(FATAL_ERROR "no include/vesper_translator.h in ${root}")
endif()

# The README's example program and CMake project, as they stand there.
file(READ "${README}" readme)
if(NOT readme MATCHES "```c\n(/\\* example\\.c[^`]*)```")
  message(FATAL_ERROR "no ```c block starting with /* example.c in ${README}")
endif()
file(WRITE "${WORK_DIR}/example/example.c" "${CMAKE_MATCH_1}")
if(NOT readme MATCHES "```cmake\n(cmake_minimum_required[^`]*find_package\\(Vesper[^`]*)```")
  message(FATAL_ERROR "no ```cmake block with find_package(Vesper) in ${README}")
endif()
file(WRITE "${WORK_DIR}/example/CMakeLists.txt" "${CMAKE_MATCH_1}"
     "foreach(target Vesper::translate Vesper::pcm)\n"
     "  get_target_property(type \${target} TYPE)\n"
     "  if(NOT type STREQUAL SHARED_LIBRARY)\n"
     "    message(FATAL_ERROR \"\${target}: \${type}\")\n"
     "  endif()\n"
     "endforeach()\n")

# Held-out phrases and the translations the bundled model gives them.
file(STRINGS "${MODEL_DIR}/heldout.tsv" pairs ENCODING UTF-8)
set(texts "")
set(expected "")
foreach(pair IN LISTS pairs)
  list(LENGTH texts taken)
  if(taken LESS 3 AND pair MATCHES "^>>de<<\t([^\t]+)\t([^\t]+)$")
    list(APPEND texts "${CMAKE_MATCH_1}")
    string(APPEND expected "${CMAKE_MATCH_2}\n")
  endif()
endforeach()

set(pkg_env ${clean_env} "PKG_CONFIG_LIBDIR=${root}/lib/pkgconfig" --unset=PKG_CONFIG_PATH)
run("${CMAKE_COMMAND}" -E env ${pkg_env} pkg-config --modversion vesper-translate vesper-pcm)
string(REGEX MATCHALL "[^\n]+" versions "${out}")
list(GET versions 0 version)
if(NOT versions STREQUAL "${version};${version}" OR NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "pkg-config --modversion: [${versions}]")
endif()
run("${CMAKE_COMMAND}" -E env ${pkg_env} pkg-config --cflags --libs vesper-translate)
separate_arguments(pkg_flags UNIX_COMMAND "${out}")
run("${CMAKE_COMMAND}" -E env ${pkg_env} pkg-config --variable=libdir vesper-translate)
string(STRIP "${out}" pkg_libdir)
run("${CC}" "${WORK_DIR}/example/example.c" ${pkg_flags} "-Wl,-rpath,${pkg_libdir}" -o "${WORK_DIR}/example_pkg_config")

run("${CMAKE_COMMAND}" -E env ${clean_env} "${CMAKE_COMMAND}" -S "${WORK_DIR}/example" -B "${WORK_DIR}/example_build"
    -G "${GENERATOR}" "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_PREFIX_PATH=${root}")
run("${CMAKE_COMMAND}" --build "${WORK_DIR}/example_build")

foreach(program "${WORK_DIR}/example_pkg_config" "${WORK_DIR}/example_build/example")
  run("${CMAKE_COMMAND}" -E env ${clean_env} "${program}" "${MODEL_DIR}" ">>de<<" ${texts})
  if(NOT out STREQUAL "libvesper_translate ${version} (header ${version})\n${expected}")
    message(FATAL_ERROR "${program} printed:\n${out}expected the version ${version} and:\n${expected}")
  endif()
  # What the loader took: the installed libraries and runtime, nothing else of ours.
  run("${CMAKE_COMMAND}" -E env ${clean_env} ldd "${program}")
  foreach(name libvesper_translate.so libonnxruntime.so)
    if(NOT out MATCHES "${name}[^ ]* => ([^ \n]+)")
      message(FATAL_ERROR "${program}: ${name} not found:\n${out}")
    endif()
    get_filename_component(loaded "${CMAKE_MATCH_1}" REALPATH)
    get_filename_component(loaded_dir "${loaded}" DIRECTORY)
    if(NOT loaded_dir STREQUAL "${root}/lib")
      message(FATAL_ERROR "${program}: ${name} loaded from ${loaded}, not from ${root}/lib:\n${out}")
    endif()
  endforeach()
  message(STATUS "${program}: version ${version}, 3 held-out phrases translated")
endforeach()
