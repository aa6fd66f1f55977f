# cmake -DIN=<text file> -DOUT=<header> -P embed_text.cmake
# Writes a header holding the file's text as kEmbeddedText (a raw string
# literal) and its path as kEmbeddedFile, for a test program that must run
# where the source tree is not.
file(READ ${IN} text)
set(delim "vou_text")
string(FIND "${text}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's end mark )${delim}\"")
endif()
file(WRITE ${OUT}
     "// Generated from ${IN} by embed_text.cmake.\n"
     "#pragma once\n"
     "inline constexpr char kEmbeddedFile[] = \"${IN}\";\n"
     "inline constexpr char kEmbeddedText[] = R\"${delim}(${text})${delim}\";\n")
