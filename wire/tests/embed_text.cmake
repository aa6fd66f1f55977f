# cmake -DIN=<text file> -DNAME=<its name> -DOUT=<header> -P embed_text.cmake
# Writes a header holding the file's text as kEmbeddedText (a raw string
# literal) and NAME as kEmbeddedFile (its path in the source tree, for
# messages), for a test program that must run where the source tree is not.
# No path of this checkout goes in: another clone's build of the test then
# compiles the same text and hits the compiler cache.
file(READ ${IN} text)
set(delim "vou_text")
string(FIND "${text}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string's end mark )${delim}\"")
endif()
file(WRITE ${OUT}
     "// Generated from ${NAME} by embed_text.cmake.\n"
     "#pragma once\n"
     "inline constexpr char kEmbeddedFile[] = \"${NAME}\";\n"
     "inline constexpr char kEmbeddedText[] = R\"${delim}(${text})${delim}\";\n")
