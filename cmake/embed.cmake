# Source-tree files embedded into the extension modules at build time, all by
# one rule (qv_embed: cmake/embed.py writes the C++). A generated file is
# rebuilt when its source file changes; configure runs again only when files
# are added or removed.
#
# Kernel texts: every src/quorvel/<sub>/<kernel>.cu becomes the header
# "quorvel/<sub>/<kernel>.cu.h" holding
#   * qv_kernels::<kernel>_code: the exact text, for the module's `_code`
#     constant and for cupy.RawKernel on a GPU;
#   * qv_kernels::<kernel>_twin: the same text compiled as C++ members of a
#     struct (see cuda_shim.h) for the CPU launcher.
#
# Data files: a module embeds a file (text or binary, any size) by putting it
# into the data/ folder of its private sources,
#     src/core/<package>/<module>/data/<file>
# and including "<package>/<module>/data/<file>.h", which declares
#   * qv_data::<id>: const unsigned char[], the file's bytes exactly (no
#     terminator added);
#   * qv_data::<id>_size: their number;
# where <id> is the file name with every character other than a letter, a
# digit or '_' replaced by '_' (latent.b64 -> latent_b64). The bytes are an
# array of numbers (no string literal, so no compiler's literal limit applies)
# in a generated source compiled into that module only, once: editing the
# module does not recompile them.

set(QV_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed.py")

# Adds the build rule that turns `input` into `outputs` (mode: kernel or data).
function(qv_embed mode input)
  set(outputs ${ARGN})
  if(mode STREQUAL "data")
    list(GET outputs 0 header)
    list(GET outputs 1 source)
    get_filename_component(file_name "${input}" NAME)
    string(MAKE_C_IDENTIFIER "${file_name}" ident)
    set(arguments "${header}" "${source}" "${ident}")
  else()
    set(arguments ${outputs})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND "${Python_EXECUTABLE}" "${QV_EMBED_SCRIPT}" ${mode} "${input}" ${arguments}
    DEPENDS "${input}" "${QV_EMBED_SCRIPT}"
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()

# The kernel headers of every .cu file under `source_root`, brought up to date
# by target `target` (which every module depends on).
function(qv_embed_kernels target source_root gen_root)
  file(GLOB_RECURSE cu_files CONFIGURE_DEPENDS "${source_root}/*.cu")
  set(headers "")
  foreach(cu ${cu_files})
    file(RELATIVE_PATH rel "${source_root}" "${cu}")
    set(header "${gen_root}/quorvel/${rel}.h")
    qv_embed(kernel "${cu}" "${header}")
    list(APPEND headers "${header}")
  endforeach()
  add_custom_target(${target} DEPENDS ${headers})
endfunction()

# Compiles the data files of module `package`/`module` (see above) into `target`.
function(qv_embed_module_data target core_root gen_root package module)
  file(GLOB data_files CONFIGURE_DEPENDS "${core_root}/${package}/${module}/data/*")
  foreach(file ${data_files})
    if(IS_DIRECTORY "${file}")
      continue()
    endif()
    get_filename_component(file_name "${file}" NAME)
    set(out "${gen_root}/${package}/${module}/data/${file_name}")
    qv_embed(data "${file}" "${out}.h" "${out}.cpp")
    target_sources(${target} PRIVATE "${out}.h" "${out}.cpp")
  endforeach()
endfunction()
