# cmake -DIN=<file> -DOUT=<file.cpp> -DNAME=<symbol> -P EmbedText.cmake
# Writes a C++ source that defines `const char dz::web::<NAME>[]` holding the file's bytes as they are.
file(READ "${IN}" _text)
set(_delim "DZTEXT")
string(FIND "${_text}" ")${_delim}\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the raw string delimiter )${_delim}\"")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; edit that file instead.\nnamespace dz::web {\nextern const char ${NAME}[];\nconst char ${NAME}[] = R\"${_delim}(${_text})${_delim}\";\n} // namespace dz::web\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
