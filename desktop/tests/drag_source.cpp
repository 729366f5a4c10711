// A drag source for the GUI test: drags one URI from a small window of its own to a point on the
// screen with real pointer events (XTest), so the drop reaches the window under that point through
// XDND, as a link dragged from a browser or a file from a file manager does.
//
//   quellmar_drag_source <uri> <x> <y>
//
// Prints how the drag ended and exits 0 once it has; exits 1 when it does not end within 20 s.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int SOURCE_X = 8, SOURCE_Y = 8, SOURCE_SIZE = 48;
constexpr int STEPS = 24;

struct Drag {
  std::string uri;
  int x = 0, y = 0;
  int step = 0;
  Display* display = nullptr;
};

void move_pointer(Drag& d, int x, int y) {
  XTestFakeMotionEvent(d.display, -1, x, y, CurrentTime);
  XFlush(d.display);
}

void button(Drag& d, bool press) {
  XTestFakeButtonEvent(d.display, 1, press ? True : False, CurrentTime);
  XFlush(d.display);
}

gboolean release(gpointer data) {
  button(*static_cast<Drag*>(data), false);
  return G_SOURCE_REMOVE;
}

// Walks the pointer from the source to the target, then hovers there a moment so the target answers
// the position messages before the drop.
gboolean walk(gpointer data) {
  auto& d = *static_cast<Drag*>(data);
  const int from_x = SOURCE_X + SOURCE_SIZE / 2, from_y = SOURCE_Y + SOURCE_SIZE / 2;
  if (d.step <= STEPS) {
    move_pointer(d, from_x + (d.x - from_x) * d.step / STEPS, from_y + (d.y - from_y) * d.step / STEPS);
    ++d.step;
    return G_SOURCE_CONTINUE;
  }
  if (d.step < STEPS + 10) {
    move_pointer(d, d.x + (d.step % 2), d.y);
    ++d.step;
    return G_SOURCE_CONTINUE;
  }
  g_timeout_add(200, release, &d);
  return G_SOURCE_REMOVE;
}

gboolean start(gpointer data) {
  auto& d = *static_cast<Drag*>(data);
  move_pointer(d, SOURCE_X + SOURCE_SIZE / 2, SOURCE_Y + SOURCE_SIZE / 2);
  button(d, true);
  g_timeout_add(40, walk, &d);
  return G_SOURCE_REMOVE;
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
  auto& d = *static_cast<Drag*>(data);
  gchar* uris[] = {const_cast<gchar*>(d.uri.c_str()), nullptr};
  gtk_selection_data_set_uris(selection, uris);
}

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
  std::printf("drag failed: %d\n", static_cast<int>(result));
  return FALSE;
}

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void on_end(GtkWidget*, GdkDragContext*, gpointer) {
  std::printf("drag ended\n");
  std::fflush(stdout);
  g_timeout_add(300, quit, nullptr);
}

gboolean give_up(gpointer) {
  std::printf("the drag did not end\n");
  std::exit(1);
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  g_timeout_add(300, start, data);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <uri> <x> <y>\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  Drag d;
  d.uri = argv[1];
  d.x = std::atoi(argv[2]);
  d.y = std::atoi(argv[3]);
  d.display = gdk_x11_get_default_xdisplay();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), SOURCE_X, SOURCE_Y);
  gtk_window_set_default_size(GTK_WINDOW(window), SOURCE_SIZE, SOURCE_SIZE);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK | GDK_ACTION_MOVE));
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), &d);
  g_signal_connect(box, "drag-failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(box, "drag-end", G_CALLBACK(on_end), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), &d);
  g_timeout_add_seconds(20, give_up, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
