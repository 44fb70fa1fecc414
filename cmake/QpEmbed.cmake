# qp_embed_file(<source_var> INPUT <file> NAMESPACE <ns> SYMBOL <name>): generates at build time a source that
# carries the file's bytes as `extern const std::string_view <ns>::<name>`, and names it in <source_var>.
function(qp_embed_file source_var)
  cmake_parse_arguments(ARG "" "INPUT;NAMESPACE;SYMBOL" "" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${ARG_SYMBOL}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${ARG_INPUT} -DOUTPUT=${output} -DNAMESPACE=${ARG_NAMESPACE}
            -DSYMBOL=${ARG_SYMBOL} -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${ARG_INPUT} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${ARG_INPUT}"
    VERBATIM)
  set(${source_var} ${output} PARENT_SCOPE)
endfunction()
