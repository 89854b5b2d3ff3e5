# Turns a text file into a C++ source defining `extern const std::string_view SYMBOL`.
file(READ ${IN} content HEX)
string(LENGTH "${content}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUT} "#include <string_view>\nnamespace hd::embedded {\nstatic const char data_[] = {${bytes} 0};\nextern const std::string_view ${SYMBOL}(data_, ${len});\n}\n")
