# Writes the names of the OpenCL constants, grouped by the type they belong
# to, from the Khronos header's own sections ("/* cl_device_info */", "/*
# cl_map_flags - bitfield */"), so that the profiler can print an argument by
# its name without a hand-kept copy of the header. A section ends at a blank
# line; a header comment naming two types ("cl_mem_flags and cl_svm_mem_flags")
# gives both the same names. The values are left to the compiler: each row
# names its constant, guarded in case the target version lacks it.
#
# kx_cl_constant_names(<cl.h> <output .inc>)
#   KX_CL_GROUP(type, bitfield)   one per type, before its names
#   KX_CL_NAME(type, CONSTANT)
function(kx_cl_constant_names header output)
  file(STRINGS ${header} lines)
  set(text "// Generated from ${header} by cmake/cl_constant_names.cmake.\n")
  set(groups "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^/\\* (cl_[a-z_]+)( and (cl_[a-z_]+))?( - bitfield)? \\*/$")
      set(groups ${CMAKE_MATCH_1} ${CMAKE_MATCH_3})
      set(bits 0)
      if(CMAKE_MATCH_4)
        set(bits 1)
      endif()
      foreach(group IN LISTS groups)
        string(APPEND text "KX_CL_GROUP(${group}, ${bits})\n")
      endforeach()
    elseif(line STREQUAL "")
      set(groups "")
    elseif(groups AND line MATCHES "^#define (CL_[A-Z0-9_]+)[ \t]")
      foreach(group IN LISTS groups)
        string(APPEND text "#ifdef ${CMAKE_MATCH_1}\nKX_CL_NAME(${group}, ${CMAKE_MATCH_1})\n#endif\n")
      endforeach()
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${output} CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
endfunction()
