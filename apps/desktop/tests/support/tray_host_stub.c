/* A StatusNotifierItem host for the window tests: owns the watcher's name on the session bus,
 * takes every item that registers, and says so on its standard output ("watching" once it owns
 * the name, "item <name>" for each registration). It then loads the icon the item names, as a
 * host that does not fall back would: IconName in its own (hicolor) theme or under the item's
 * IconThemePath, else the pixels of IconPixmap. "icon <what> <w>x<h> #rrggbb" gives what it drew
 * and the colour of its top-left pixel, "icon none <why>" that it has nothing to draw. It shows
 * nothing; ending it takes the tray away, as a panel that ends would. */
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>

static const char kIntrospection[] =
    "<node>"
    "  <interface name='org.kde.StatusNotifierWatcher'>"
    "    <method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "    <method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "    <property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "    <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "    <property name='ProtocolVersion' type='i' access='read'/>"
    "    <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "    <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "    <signal name='StatusNotifierHostRegistered'/>"
    "  </interface>"
    "</node>";

static GPtrArray* items;

static void print_icon(const char* what, GdkPixbuf* icon) {
  const guchar* p = gdk_pixbuf_read_pixels(icon);
  printf("icon %s %dx%d #%02x%02x%02x\n", what, gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon), p[0], p[1],
         p[2]);
}

/* The largest of the item's pixmaps (ARGB32 in network byte order, rows of width*4 bytes). */
static gboolean print_pixmap(GVariant* pixmaps) {
  GVariantIter iter;
  gint32 w, h, best = 0;
  GVariant* data;
  GdkPixbuf* icon = NULL;
  g_variant_iter_init(&iter, pixmaps);
  while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &data)) {
    gsize n = 0;
    const guchar* argb = g_variant_get_fixed_array(data, &n, 1);
    if (w > best && h > 0 && n == (gsize)w * (gsize)h * 4) {
      if (icon) g_object_unref(icon);
      icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
      guchar* px = gdk_pixbuf_get_pixels(icon);
      int stride = gdk_pixbuf_get_rowstride(icon);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const guchar* s = argb + ((gsize)y * w + x) * 4;
          guchar* d = px + y * stride + x * 4;
          d[0] = s[1], d[1] = s[2], d[2] = s[3], d[3] = s[0];
        }
      best = w;
    }
    g_variant_unref(data);
  }
  if (!icon) return FALSE;
  print_icon("pixmap", icon);
  g_object_unref(icon);
  return TRUE;
}

static void on_properties(GObject* bus, GAsyncResult* result, gpointer data) {
  (void)data;
  GError* error = NULL;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (!reply) {
    printf("icon none %s\n", error->message);
    fflush(stdout);
    g_error_free(error);
    return;
  }
  GVariant* props = g_variant_get_child_value(reply, 0);
  const gchar *name = "", *theme_path = "";
  g_variant_lookup(props, "IconName", "&s", &name);
  g_variant_lookup(props, "IconThemePath", "&s", &theme_path);
  GtkIconTheme* theme = gtk_icon_theme_new();
  if (*theme_path) gtk_icon_theme_append_search_path(theme, theme_path);
  GdkPixbuf* icon = *name ? gtk_icon_theme_load_icon(theme, name, 22, GTK_ICON_LOOKUP_FORCE_SIZE, &error) : NULL;
  if (icon) {
    gchar* what = g_strdup_printf("name:%s", name);
    print_icon(what, icon);
    g_free(what);
    g_object_unref(icon);
  } else {
    GVariant* pixmaps = g_variant_lookup_value(props, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
    if (!pixmaps || !print_pixmap(pixmaps))
      printf("icon none IconName '%s' (IconThemePath '%s'): %s; no IconPixmap\n", name, theme_path,
             error ? error->message : "no name");
    if (pixmaps) g_variant_unref(pixmaps);
  }
  if (error) g_error_free(error);
  fflush(stdout);
  g_object_unref(theme);
  g_variant_unref(props);
  g_variant_unref(reply);
}

/* The item's properties, from "<bus name><object path>" or a bus name alone (the usual path). */
static void load_icon(GDBusConnection* bus, const gchar* item) {
  const gchar* slash = strchr(item, '/');
  gchar* name = slash ? g_strndup(item, (gsize)(slash - item)) : g_strdup(item);
  g_dbus_connection_call(bus, name, slash ? slash : "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
                         G_DBUS_CALL_FLAGS_NONE, -1, NULL, on_properties, NULL);
  g_free(name);
}

static void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                    const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer data) {
  (void)path;
  (void)data;
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = NULL;
    g_variant_get(params, "(&s)", &service);
    /* An item may give its object path only; its bus name is then the sender's. */
    gchar* item = service[0] == '/' ? g_strconcat(sender, service, NULL) : g_strdup(service);
    g_ptr_array_add(items, item);
    g_dbus_method_invocation_return_value(call, NULL);
    g_dbus_connection_emit_signal(bus, NULL, "/StatusNotifierWatcher", interface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item), NULL);
    printf("item %s\n", item);
    fflush(stdout);
    load_icon(bus, item);
  } else {
    g_dbus_method_invocation_return_value(call, NULL);
  }
}

static GVariant* on_get(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* interface,
                        const gchar* property, GError** error, gpointer data) {
  (void)bus;
  (void)sender;
  (void)path;
  (void)interface;
  (void)error;
  (void)data;
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < items->len; ++i) g_variant_builder_add(&list, "s", g_ptr_array_index(items, i));
  return g_variant_builder_end(&list);
}

static const GDBusInterfaceVTable kVtable = {on_call, on_get, NULL, {0}};

static void on_bus(GDBusConnection* bus, const gchar* name, gpointer data) {
  (void)name;
  GDBusNodeInfo* node = data;
  GError* error = NULL;
  if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVtable, NULL, NULL,
                                         &error)) {
    fprintf(stderr, "tray-host-stub: %s\n", error->message);
    exit(1);
  }
}

static void on_name(GDBusConnection* bus, const gchar* name, gpointer data) {
  (void)bus;
  (void)name;
  (void)data;
  printf("watching\n");
  fflush(stdout);
}

static void on_name_lost(GDBusConnection* bus, const gchar* name, gpointer data) {
  (void)bus;
  (void)data;
  fprintf(stderr, "tray-host-stub: cannot own %s\n", name);
  exit(1);
}

int main(void) {
  items = g_ptr_array_new_with_free_func(g_free);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_name_lost, node, NULL);
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
