# cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<identifier> -P embed_text.cmake
# Writes a header that holds the file's text as one raw string literal.
file(READ "${INPUT}" text)
set(delimiter "qbtext")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's end marker )${delimiter}\"")
endif()
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
  "// Made by the build from ${source}; edit that file instead.\n"
  "#pragma once\n\n"
  "constexpr char ${NAME}[] = R\"${delimiter}(${text})${delimiter}\";\n")
