# embed_file(OUTPUT <cpp> SOURCE <file> SYMBOL <name> [NAMESPACE <ns>])
#
# Turns a file into a C++ translation unit that defines
#   extern const std::string_view <ns>::<name>;
# The generated file is rebuilt whenever the source file changes.
function(embed_file)
  cmake_parse_arguments(EMB "" "OUTPUT;SOURCE;SYMBOL;NAMESPACE" "" ${ARGN})
  if(NOT EMB_NAMESPACE)
    set(EMB_NAMESPACE embedded)
  endif()
  add_custom_command(
    OUTPUT ${EMB_OUTPUT}
    COMMAND ${CMAKE_COMMAND}
            -DSOURCE=${EMB_SOURCE} -DOUTPUT=${EMB_OUTPUT}
            -DSYMBOL=${EMB_SYMBOL} -DNAMESPACE=${EMB_NAMESPACE}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFileScript.cmake
    DEPENDS ${EMB_SOURCE} ${CMAKE_SOURCE_DIR}/cmake/EmbedFileScript.cmake
    COMMENT "Embedding ${EMB_SOURCE} as ${EMB_NAMESPACE}::${EMB_SYMBOL}"
    VERBATIM)
endfunction()
