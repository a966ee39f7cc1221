#ifndef KORVANTA_APP_GTK_OBJECT_H_
#define KORVANTA_APP_GTK_OBJECT_H_

// Owning handles for GLib objects, so every reference taken is dropped once.

#include <glib-object.h>

#include <memory>

namespace korvanta::app::gtk {

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

/// Owns one reference of a GObject.
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

/// Owns a g_malloc'd block.
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFree>;

}  // namespace korvanta::app::gtk

#endif  // KORVANTA_APP_GTK_OBJECT_H_
