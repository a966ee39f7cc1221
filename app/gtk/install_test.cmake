# Installs the build into a fresh prefix (with a space in its path) and
# checks what an installed copy needs: the program, TDLib next to it, its
# desktop module where the program looks for it, the
# launcher of the application list that starts the program under that prefix
# and handles the application's links, and the icon in the hicolor theme.
#   cmake -DBUILD=<build dir> -DOUT=<scratch dir> -P install_test.cmake
set(prefix "${OUT}/pre fix")
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

foreach(file bin/korvanta-reader bin/libtdjson.so lib/korvanta-reader/korvanta-desktop.so
             share/applications/trade.korvanta.reader.desktop
             share/icons/hicolor/scalable/apps/trade.korvanta.reader.svg)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

file(READ "${prefix}/share/applications/trade.korvanta.reader.desktop" entry)
foreach(line
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Korvanta Reader\n"
    "Exec=\"${prefix}/bin/korvanta-reader\" app %u\n"
    "Icon=trade.korvanta.reader\n"
    "MimeType=x-scheme-handler/rivodiraviviru;\n")
  string(FIND "${entry}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the launcher lacks \"${line}\":\n${entry}")
  endif()
endforeach()
# Listed in the application list.
string(FIND "${entry}" "NoDisplay" hidden)
if(NOT hidden EQUAL -1)
  message(FATAL_ERROR "the launcher is hidden:\n${entry}")
endif()
file(REMOVE_RECURSE "${OUT}")
