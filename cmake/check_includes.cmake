# Run by the build (cmake -P) for one folder's library: every #include of
# the project's own headers in FILES must name a header that sits directly
# in a folder in ALLOWED (both lists separated by "|"), not in a folder
# below it, so a folder reaches a subfolder only through its library.
# Touches STAMP when they all do.
string(REPLACE "|" ";" files "${FILES}")
string(REPLACE "|" ";" allowed "${ALLOWED}")
set(problems "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines REGEX "^#include \"(host|logger|serial|platform|machine|tools|tests)/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include \"([^\"]*)/[^/\"]*\".*" "\\1" folder_of_header "${line}")
    list(FIND allowed "${folder_of_header}" at)
    if(at EQUAL -1)
      string(APPEND problems "\n  ${file}: ${line}")
    endif()
  endforeach()
endforeach()
if(problems)
  string(REPLACE ";" ", " shown "${allowed}")
  message(FATAL_ERROR "headers from a folder this one may not use (it may use ${shown}):${problems}")
endif()
file(TOUCH "${STAMP}")
