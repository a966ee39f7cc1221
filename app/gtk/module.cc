// The entry point of the desktop module: the program loads this file only
// for its desktop face, so that its other commands never load GTK, WebKitGTK
// and the tray library.

#include "app/gtk/module.h"

#include "app/gtk/shell.h"

extern "C" const korvanta::app::Shell* korvanta_desktop_shell() {
  return &korvanta::app::gtk::kShell;
}
