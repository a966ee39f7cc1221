# Installs the build into a fresh prefix (with a space in its path) and
# checks what an installed copy needs: the program, TDLib and the desktop
# module in the program's own library folder, where the program looks for
# them, the launcher of the application list that starts the program under
# that prefix and handles the application's links, the icon in the hicolor
# theme, the user unit of `run` naming the program under that prefix, the
# manual page and the documents (README, example configuration, copyright,
# changelog).
#   cmake -DBUILD=<build dir> -DOUT=<scratch dir> -P install_test.cmake
set(prefix "${OUT}/pre fix")
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

foreach(file bin/korvanta-reader lib/korvanta-reader/libtdjson.so
             lib/korvanta-reader/korvanta-desktop.so
             share/applications/trade.korvanta.reader.desktop
             share/icons/hicolor/scalable/apps/trade.korvanta.reader.svg
             lib/systemd/user/korvanta-reader-run.service
             share/man/man1/korvanta-reader.1.gz
             share/doc/korvanta-reader/README.md.gz
             share/doc/korvanta-reader/copyright
             share/doc/korvanta-reader/changelog.gz
             share/doc/korvanta-reader/examples/config.example.toml)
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

# The user unit runs `run` on the configuration of the user's own folder,
# which is its working folder, and stops it with the signal that ends a run
# cleanly.
file(READ "${prefix}/lib/systemd/user/korvanta-reader-run.service" unit)
foreach(line
    "ExecStart=\"${prefix}/bin/korvanta-reader\" run config.toml\n"
    "WorkingDirectory=%E/korvanta-reader\n"
    "Restart=on-failure\n"
    "KillSignal=SIGTERM\n"
    "WantedBy=default.target\n")
  string(FIND "${unit}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the user unit lacks \"${line}\":\n${unit}")
  endif()
endforeach()

# Nothing but the program in bin/: TDLib lives in the program's library
# folder, where the program looks for it second (tests/package/run.sh shows
# an installed program loading it from there).
file(GLOB strays "${prefix}/bin/*.so")
if(strays)
  message(FATAL_ERROR "libraries in bin/: ${strays}")
endif()
file(REMOVE_RECURSE "${OUT}")
