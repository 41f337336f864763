# CUDA toolchain for the GPU libraries in norax/lib.
#
# Every CUDA library links the CUDA 12 runtime (libcudart.so.12) and carries
# machine code for sm_60 .. sm_90 plus the PTX of sm_90, so newer GPUs can
# compile it at load time.  Two routes, tried in this order:
#
#   clang  clang++-19 compiles CUDA against a CUDA 12 root assembled in the
#          build folder from the pip packages nvidia-cuda-nvcc-cu12 (ptxas,
#          libdevice, crt headers), nvidia-cuda-runtime-cu12 (headers,
#          libcudart.so.12), nvidia-cuda-cccl-cu12 and the headers of
#          nvidia-curand-cu12 (clang's CUDA wrapper includes them).  The
#          packages ship no `fatbinary`: the machine's own one is used, behind
#          a wrapper that translates clang's old image syntax when that
#          fatbinary only takes the new one.
#   nvcc   the installed nvcc (a CUDA 12 one first), for the architectures it
#          still supports, against its own runtime.
#
# Without either the CUDA libraries are skipped.  Exactly one line of the
# configure output says which route was taken.
#
# At run time libcudart.so.12 is found on the loader path or in the
# nvidia/cuda_runtime/lib folder of the installed runtime package, which
# lies at ../../nvidia/cuda_runtime/lib from norax/lib in site-packages
# (RUNPATH below); a checkout's bridge loads it from that package before
# opening a library.  Nothing points into one machine's toolkit folder.
#
# What the tests need to know of this build is written to
# build/host_tests/cuda_build.json.

set(NORAX_CUDA_WANTED_ARCHS 60 70 75 80 86 89 90)
set(NORAX_CUDA_RUNPATH "$ORIGIN/../../nvidia/cuda_runtime/lib")
set(NORAX_CUDA_CLANG "" CACHE FILEPATH "clang++ used for the CUDA libraries (empty: search clang++-19)")
set(NORAX_FATBINARY "" CACHE FILEPATH "fatbinary behind the clang route (empty: search)")
set(NORAX_NVCC "" CACHE FILEPATH "nvcc of the fallback route (empty: search)")

# The route depends on the pinned packages: choose it again when they change.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/pyproject.toml)

set(NORAX_HAVE_CUDA OFF)
set(NORAX_CUDA_ROUTE "")
set(NORAX_CUDA_ARCHS "")
set(NORAX_CUDA_PTX_ARCH "")

# ---------------------------------------------------------------- clang route

# Folders of the four pip packages in the chosen interpreter's environment,
# as "<package>=<folder>" lines; empty when one is missing.
function(_norax_cuda_pip_folders out)
  execute_process(
    COMMAND ${Python_EXECUTABLE} -c [=[
import importlib.util
names = ["cuda_nvcc", "cuda_runtime", "cuda_cccl", "curand"]
found = {}
for name in names:
    try:
        package = importlib.util.find_spec("nvidia." + name)
    except ImportError:
        package = None
    if package is None or not package.submodule_search_locations:
        raise SystemExit(1)
    found[name] = list(package.submodule_search_locations)[0]
print(";".join(f"{k}={v}" for k, v in found.items()))
]=]
    OUTPUT_VARIABLE lines OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    set(${out} "${lines}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The first fatbinary of a CUDA toolkit folder, CUDA_HOME or PATH.
function(_norax_find_fatbinary out)
  set(candidates "")
  if(DEFINED ENV{CUDA_HOME})
    list(APPEND candidates $ENV{CUDA_HOME}/bin/fatbinary)
  endif()
  file(GLOB toolkit_ones /usr/local/cuda/bin/fatbinary /usr/local/cuda-*/bin/fatbinary)
  list(SORT toolkit_ones ORDER DESCENDING)
  list(APPEND candidates ${toolkit_ones})
  find_program(_norax_fatbinary_on_path fatbinary)
  if(_norax_fatbinary_on_path)
    list(APPEND candidates ${_norax_fatbinary_on_path})
  endif()
  foreach(candidate IN LISTS candidates)
    if(EXISTS ${candidate})
      set(${out} ${candidate} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Lays out <root> as a CUDA installation for clang from the pip packages;
# sets <ok> to TRUE on success and <why> to the reason otherwise.
function(_norax_assemble_cuda12_root root fatbinary ok why)
  set(${ok} FALSE PARENT_SCOPE)
  _norax_cuda_pip_folders(folders)
  if(NOT folders)
    set(${why} "the CUDA 12 pip packages are not installed" PARENT_SCOPE)
    return()
  endif()
  foreach(entry IN LISTS folders)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 key)
    list(GET pair 1 value)
    set(pkg_${key} ${value})
  endforeach()

  execute_process(COMMAND ${fatbinary} --help OUTPUT_VARIABLE help ERROR_VARIABLE help)
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/bin ${root}/include ${root}/nvvm)
  if(help MATCHES "\n--image ")
    file(CREATE_LINK ${fatbinary} ${root}/bin/fatbinary SYMBOLIC)
  elseif(help MATCHES "--image3")
    # clang passes --image=profile=sm_NN,file=F (machine code) and
    # --image=profile=compute_NN,file=F (PTX); newer fatbinary tools only
    # take --image3=kind=elf|ptx,sm=NN,file=F.
    file(WRITE ${root}/fatbinary.in [=[#!/bin/sh
# Generated by norax's CMake: clang's fatbinary arguments in the --image3 form.
for arg in "$@"; do
  shift
  case $arg in
    --image=profile=sm_*,file=*)
      image=${arg#--image=profile=sm_}
      set -- "$@" "--image3=kind=elf,sm=${image%%,file=*},file=${image#*,file=}" ;;
    --image=profile=compute_*,file=*)
      image=${arg#--image=profile=compute_}
      set -- "$@" "--image3=kind=ptx,sm=${image%%,file=*},file=${image#*,file=}" ;;
    *) set -- "$@" "$arg" ;;
  esac
done
exec "@NORAX_REAL_FATBINARY@" "$@"
]=])
    set(NORAX_REAL_FATBINARY ${fatbinary})
    configure_file(${root}/fatbinary.in ${root}/bin/fatbinary @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(REMOVE ${root}/fatbinary.in)
  else()
    set(${why} "${fatbinary} takes neither --image nor --image3" PARENT_SCOPE)
    return()
  endif()

  file(CREATE_LINK ${pkg_cuda_nvcc}/bin/ptxas ${root}/bin/ptxas SYMBOLIC)
  file(CREATE_LINK ${pkg_cuda_nvcc}/nvvm/libdevice ${root}/nvvm/libdevice SYMBOLIC)
  file(CREATE_LINK ${pkg_cuda_runtime}/lib ${root}/lib64 SYMBOLIC)
  # One include folder holding the entries of all four packages.
  foreach(pkg IN ITEMS cuda_runtime cuda_nvcc cuda_cccl curand)
    file(GLOB entries ${pkg_${pkg}}/include/*)
    foreach(entry IN LISTS entries)
      get_filename_component(base ${entry} NAME)
      if(NOT base STREQUAL "__init__.py" AND NOT base STREQUAL "__pycache__"
         AND NOT EXISTS ${root}/include/${base})
        file(CREATE_LINK ${entry} ${root}/include/${base} SYMBOLIC)
      endif()
    endforeach()
  endforeach()
  foreach(need bin/ptxas nvvm/libdevice/libdevice.10.bc lib64/libcudart.so.12
               include/cuda_runtime.h include/crt/host_defines.h include/curand_mtgp32_kernel.h)
    if(NOT EXISTS ${root}/${need})
      set(${why} "the CUDA 12 pip packages lack ${need}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${ok} TRUE PARENT_SCOPE)
endfunction()

# The clang command line shared by the trial build and every library.
function(_norax_clang_cuda_flags out root)
  set(flags -std=c++17 -O3 -ffp-contract=off -fno-fast-math -fPIC -fvisibility=hidden
            --cuda-path=${root} -Wno-unknown-cuda-version -Wno-unused-command-line-argument)
  foreach(arch IN LISTS NORAX_CUDA_WANTED_ARCHS)
    list(APPEND flags --cuda-gpu-arch=sm_${arch})
  endforeach()
  list(GET NORAX_CUDA_WANTED_ARCHS -1 newest)
  list(APPEND flags --no-cuda-include-ptx=all --cuda-include-ptx=sm_${newest})
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

if(NOT NORAX_CUDA_CLANG)
  find_program(NORAX_CUDA_CLANG_FOUND NAMES clang++-19)
  if(NORAX_CUDA_CLANG_FOUND)
    set(NORAX_CUDA_CLANG ${NORAX_CUDA_CLANG_FOUND})
  endif()
endif()
set(_norax_clang_why "")
if(NOT NORAX_CUDA_CLANG)
  set(_norax_clang_why "no clang++-19")
elseif(NOT EXISTS ${NORAX_CUDA_CLANG})
  set(_norax_clang_why "${NORAX_CUDA_CLANG} does not exist")
else()
  if(NOT NORAX_FATBINARY)
    _norax_find_fatbinary(_norax_fatbinary)
  else()
    set(_norax_fatbinary ${NORAX_FATBINARY})
  endif()
  if(NOT _norax_fatbinary)
    set(_norax_clang_why "no fatbinary tool")
  else()
    set(NORAX_CUDA12_ROOT ${CMAKE_BINARY_DIR}/cuda12-root)
    _norax_assemble_cuda12_root(${NORAX_CUDA12_ROOT} ${_norax_fatbinary} _ok _norax_clang_why)
    if(_ok)
      # A trial library with one kernel: proves the whole chain (clang,
      # ptxas, fatbinary, the runtime) before the route is chosen.
      set(_trial ${CMAKE_BINARY_DIR}/cuda12-trial)
      file(MAKE_DIRECTORY ${_trial})
      file(WRITE ${_trial}/trial.cu
           "extern \"C\" __global__ void norax_trial(float* x) { x[threadIdx.x] *= 2.0f; }\n"
           "extern \"C\" int norax_trial_launch(float* x) {\n"
           "  norax_trial<<<1, 32>>>(x);\n  return (int)cudaDeviceSynchronize();\n}\n")
      _norax_clang_cuda_flags(_flags ${NORAX_CUDA12_ROOT})
      execute_process(
        COMMAND ${NORAX_CUDA_CLANG} ${_flags} -shared -x cuda ${_trial}/trial.cu
                -o ${_trial}/libtrial.so -L${NORAX_CUDA12_ROOT}/lib64 -l:libcudart.so.12
        RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
      if(_rc EQUAL 0)
        set(NORAX_HAVE_CUDA ON)
        set(NORAX_CUDA_ROUTE clang)
        set(NORAX_CUDA_COMPILER ${NORAX_CUDA_CLANG})
        set(NORAX_CUDA_ROOT ${NORAX_CUDA12_ROOT})
        set(NORAX_CUDA_RUNTIME_MAJOR 12)
        set(NORAX_CUDA_ARCHS ${NORAX_CUDA_WANTED_ARCHS})
        list(GET NORAX_CUDA_ARCHS -1 NORAX_CUDA_PTX_ARCH)
      else()
        string(REGEX MATCH "[^\n]*error[^\n]*" _first_error "${_out}")
        set(_norax_clang_why "trial build failed: ${_first_error}")
      endif()
    endif()
  endif()
endif()

# ---------------------------------------------------------------- nvcc route

if(NOT NORAX_HAVE_CUDA)
  if(NOT NORAX_NVCC)
    file(GLOB _cuda12_nvccs /usr/local/cuda-12*/bin/nvcc)
    list(SORT _cuda12_nvccs ORDER DESCENDING)
    set(_candidates ${_cuda12_nvccs})
    if(DEFINED ENV{CUDA_HOME})
      list(APPEND _candidates $ENV{CUDA_HOME}/bin/nvcc)
    endif()
    file(GLOB _other_nvccs /usr/local/cuda/bin/nvcc /usr/local/cuda-*/bin/nvcc)
    list(APPEND _candidates ${_other_nvccs})
    find_program(NORAX_NVCC_ON_PATH nvcc)
    if(NORAX_NVCC_ON_PATH)
      list(APPEND _candidates ${NORAX_NVCC_ON_PATH})
    endif()
    # The first CUDA 12 nvcc; otherwise the first nvcc at all.
    set(_fallback "")
    foreach(candidate IN LISTS _candidates)
      if(EXISTS ${candidate})
        execute_process(COMMAND ${candidate} --version OUTPUT_VARIABLE _ver ERROR_QUIET)
        if(_ver MATCHES "release 12\\.")
          set(NORAX_NVCC ${candidate})
          break()
        elseif(NOT _fallback)
          set(_fallback ${candidate})
        endif()
      endif()
    endforeach()
    if(NOT NORAX_NVCC AND _fallback)
      set(NORAX_NVCC ${_fallback})
    endif()
  endif()

  if(NORAX_NVCC AND EXISTS ${NORAX_NVCC})
    execute_process(COMMAND ${NORAX_NVCC} --version OUTPUT_VARIABLE _ver)
    string(REGEX MATCH "release ([0-9]+)\\.([0-9]+)" _m "${_ver}")
    set(_nvcc_version ${CMAKE_MATCH_1}.${CMAKE_MATCH_2})
    set(_nvcc_major ${CMAKE_MATCH_1})
    execute_process(COMMAND ${NORAX_NVCC} --list-gpu-code OUTPUT_VARIABLE _codes ERROR_QUIET)
    set(_missing "")
    foreach(arch IN LISTS NORAX_CUDA_WANTED_ARCHS)
      if(_codes MATCHES "sm_${arch}")
        list(APPEND NORAX_CUDA_ARCHS ${arch})
      else()
        list(APPEND _missing ${arch})
      endif()
    endforeach()
    if(NORAX_CUDA_ARCHS)
      set(NORAX_HAVE_CUDA ON)
      set(NORAX_CUDA_ROUTE nvcc)
      set(NORAX_CUDA_COMPILER ${NORAX_NVCC})
      set(NORAX_CUDA_RUNTIME_MAJOR ${_nvcc_major})
      list(GET NORAX_CUDA_ARCHS -1 NORAX_CUDA_PTX_ARCH)
      get_filename_component(NORAX_CUDA_ROOT ${NORAX_NVCC} REALPATH)
      get_filename_component(NORAX_CUDA_ROOT ${NORAX_CUDA_ROOT} DIRECTORY)
      get_filename_component(NORAX_CUDA_ROOT ${NORAX_CUDA_ROOT} DIRECTORY)
      set(_nvcc_route_why "")
    else()
      set(_nvcc_route_why "nvcc ${_nvcc_version} supports none of sm_60..sm_90")
    endif()
  else()
    set(_nvcc_route_why "no nvcc")
  endif()
endif()

# ---------------------------------------------------------------- the one line

list(JOIN NORAX_CUDA_ARCHS " sm_" _have)
if(NORAX_CUDA_ROUTE STREQUAL "clang")
  message(STATUS "norax CUDA: clang route (${NORAX_CUDA_CLANG}, CUDA 12 pip packages, "
                 "fatbinary ${_norax_fatbinary}); runtime 12; sm_${_have} + PTX compute_${NORAX_CUDA_PTX_ARCH}")
elseif(NORAX_CUDA_ROUTE STREQUAL "nvcc")
  set(_short "")
  if(_missing)
    list(JOIN _missing " sm_" _miss)
    set(_short "; sm_${_miss} left out")
  endif()
  message(STATUS "norax CUDA: nvcc fallback (${NORAX_NVCC} ${_nvcc_version}; clang route: ${_norax_clang_why}); "
                 "runtime ${NORAX_CUDA_RUNTIME_MAJOR}; sm_${_have} + PTX compute_${NORAX_CUDA_PTX_ARCH}${_short}")
else()
  message(STATUS "norax CUDA: skipping the CUDA libraries (clang route: ${_norax_clang_why}; nvcc route: ${_nvcc_route_why})")
endif()

if(NORAX_HAVE_CUDA)
  list(JOIN NORAX_CUDA_ARCHS ", " _archs)
  string(CONCAT _info
         "{\"cuda\": true, \"route\": \"${NORAX_CUDA_ROUTE}\", \"compiler\": \"${NORAX_CUDA_COMPILER}\", "
         "\"runtime\": ${NORAX_CUDA_RUNTIME_MAJOR}, \"archs\": [${_archs}], \"ptx\": ${NORAX_CUDA_PTX_ARCH}}")
else()
  set(_info "{\"cuda\": false}")
endif()
file(WRITE ${NORAX_HOST_TEST_DIR}/cuda_build.json "${_info}\n")

# ---------------------------------------------------------------- libraries

# norax_cuda_library(<name> [NO_PTX] SOURCES <files> [DEPENDS <headers>] [INCLUDES <dirs>])
# builds norax/lib/lib<name>.so by the route chosen above: .cu sources as
# CUDA, the others as host C++, for every architecture above plus the PTX of
# the newest (NO_PTX leaves it out), against the shared CUDA runtime, with
# hidden symbols (export with __attribute__((visibility("default")))).
# Relative paths are taken from the calling folder.  Without a route it does
# nothing, so callers need no guard of their own.
function(norax_cuda_library name)
  if(NOT NORAX_HAVE_CUDA)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_PTX" "" "SOURCES;DEPENDS;INCLUDES" ${ARGN})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  list(TRANSFORM ARG_DEPENDS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  list(TRANSFORM ARG_INCLUDES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  set(out ${NORAX_LIB_DIR}/lib${name}.so)
  set(incs "")
  foreach(dir IN LISTS ARG_INCLUDES)
    list(APPEND incs -I${dir})
  endforeach()
  # The runtime package's folder, only where it holds the right runtime.
  set(runpath "")
  if(NORAX_CUDA_RUNTIME_MAJOR EQUAL 12)
    set(runpath --enable-new-dtags,-rpath,${NORAX_CUDA_RUNPATH})
  endif()

  if(NORAX_CUDA_ROUTE STREQUAL "clang")
    _norax_clang_cuda_flags(flags ${NORAX_CUDA_ROOT})
    if(ARG_NO_PTX)
      list(REMOVE_ITEM flags --cuda-include-ptx=sm_${NORAX_CUDA_PTX_ARCH})
    endif()
    set(inputs "")
    foreach(src IN LISTS ARG_SOURCES)
      if(src MATCHES "\\.cu$")
        list(APPEND inputs -x cuda ${src})
      else()
        list(APPEND inputs -x c++ ${src})
      endif()
    endforeach()
    set(command ${NORAX_CUDA_CLANG} -shared ${flags} ${incs} ${inputs} -x none
                -o ${out} -L${NORAX_CUDA_ROOT}/lib64 -l:libcudart.so.12)
    if(runpath)
      list(APPEND command -Wl,${runpath})
    endif()
    set(comment "clang CUDA lib${name}.so")
  else()
    set(gencode "")
    foreach(arch IN LISTS NORAX_CUDA_ARCHS)
      list(APPEND gencode -gencode arch=compute_${arch},code=sm_${arch})
    endforeach()
    if(NOT ARG_NO_PTX)
      list(APPEND gencode -gencode arch=compute_${NORAX_CUDA_PTX_ARCH},code=compute_${NORAX_CUDA_PTX_ARCH})
    endif()
    set(command ${NORAX_NVCC} -shared -std=c++17 -O3 --fmad=false -cudart shared
                -Xcompiler -fPIC,-ffp-contract=off,-fvisibility=hidden
                ${incs} ${gencode} ${ARG_SOURCES} -o ${out})
    if(runpath)
      list(APPEND command -Xlinker ${runpath})
    endif()
    set(comment "nvcc lib${name}.so")
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${command}
    DEPENDS ${ARG_SOURCES} ${ARG_DEPENDS}
    COMMENT ${comment}
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION norax/lib)
endfunction()
