# Runs at build time: unpacks a gzip-compressed console font and writes the
# VGA picture's glyph table from it.
#   cmake -DFONT=x.psf.gz -DCONVERTER=psf_to_cpp -DOUTPUT=vga_font.cpp -P convert.cmake
find_program(GZIP gzip REQUIRED)
set(unpacked "${OUTPUT}.psf")
execute_process(COMMAND "${GZIP}" -dc "${FONT}" OUTPUT_FILE "${unpacked}" RESULT_VARIABLE unpack_status)
if(NOT unpack_status EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${FONT}")
endif()
get_filename_component(font_name "${FONT}" NAME)
execute_process(COMMAND "${CONVERTER}" "${unpacked}" "${font_name}" "${OUTPUT}" RESULT_VARIABLE convert_status)
file(REMOVE "${unpacked}")
if(NOT convert_status EQUAL 0)
  message(FATAL_ERROR "cannot convert ${FONT}")
endif()
