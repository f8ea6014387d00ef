# skenzatron_gzip(<target> <input> <output .gz>)
# Compresses <input> at build time as Debian policy asks for manual pages and
# changelogs: best compression, and no file name or time stamp in the header
# (gzip -9n), so that the same input always gives the same bytes.
find_program(SKENZATRON_GZIP NAMES gzip REQUIRED)

function(skenzatron_gzip target input output)
  string(REGEX REPLACE "\\.gz$" "" plain "${output}")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${input} ${plain}
    COMMAND ${SKENZATRON_GZIP} -9nf ${plain}
    DEPENDS ${input}
    COMMENT "Compressing ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
