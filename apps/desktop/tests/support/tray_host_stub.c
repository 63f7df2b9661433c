/* A StatusNotifierItem host for the window tests: owns the watcher's name on the session bus,
 * takes every item that registers, and says so on its standard output ("watching" once it owns
 * the name, "item <name>" for each registration). It shows nothing; ending it takes the tray
 * away, as a panel that ends would. */
#include <gio/gio.h>
#include <stdio.h>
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
