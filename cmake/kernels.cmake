# Turns every CUDA C kernel text (src/quorvel/**/<kernel>.cu) into a header
# <gen>/quorvel/<sub>/<kernel>.cu.h holding
#   * qv_kernels::<kernel>_code: the exact text, for the module's `_code`
#     constant and for cupy.RawKernel on a GPU;
#   * qv_kernels::<kernel>_twin: the same text compiled as C++ members of a
#     struct (see cuda_shim.h) for the CPU launcher.
# Headers are regenerated whenever a .cu file changes.

# MSVC caps a single string literal near 16 KB; adjacent pieces are joined.
set(QV_LITERAL_PIECE 8000)

function(qv_generate_kernel_header cu_file out_file)
  file(READ "${cu_file}" code)
  get_filename_component(kernel "${cu_file}" NAME_WE)
  string(LENGTH "${code}" length)
  set(pieces "")
  set(offset 0)
  while(offset LESS length)
    string(SUBSTRING "${code}" ${offset} ${QV_LITERAL_PIECE} piece)
    string(APPEND pieces "    R\"qvcu(${piece})qvcu\"\n")
    math(EXPR offset "${offset} + ${QV_LITERAL_PIECE}")
  endwhile()
  if(pieces STREQUAL "")
    set(pieces "    \"\"\n")
  endif()
  # Entry points are members of the twin struct, which cannot have C linkage.
  string(REPLACE "extern \"C\"" "" twin "${code}")
  # Unrolling hints mean nothing to the host compiler, which would warn about them.
  string(REGEX REPLACE "#pragma unroll[^\n]*" "" twin "${twin}")
  set(content "// Generated from ${cu_file}; do not edit.\n#pragma once\n#include \"qv/cuda_shim.h\"\n\n")
  string(APPEND content "namespace qv_kernels {\n\ninline constexpr char ${kernel}_code[] =\n${pieces};\n\n")
  string(APPEND content "#include \"qv/cuda_math_names.h\"\n")
  string(APPEND content "struct ${kernel}_twin : ::qv::cuda::ThreadContext {\n#line 1 \"${cu_file}\"\n${twin}\n};\n")
  string(APPEND content "#include \"qv/cuda_math_names_end.h\"\n\n}  // namespace qv_kernels\n")
  if(EXISTS "${out_file}")
    file(READ "${out_file}" previous)
    if(previous STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${out_file}" "${content}")
endfunction()

function(qv_generate_kernel_headers source_root gen_root)
  file(GLOB_RECURSE cu_files CONFIGURE_DEPENDS "${source_root}/*.cu")
  foreach(cu ${cu_files})
    file(RELATIVE_PATH rel "${source_root}" "${cu}")
    qv_generate_kernel_header("${cu}" "${gen_root}/quorvel/${rel}.h")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${cu}")
  endforeach()
endfunction()
