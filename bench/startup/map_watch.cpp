// Watches the X display for top-level windows being mapped, for
// bench/cold_start.py. Prints "ready" once it listens, then one line for
// every window mapped on the root window:
//
//   <CLOCK_MONOTONIC nanoseconds when the MapNotify arrived> <_NET_WM_PID or 0> <window id>
//
// The time is taken as the event is read, on the same clock as Python's
// time.monotonic(), so a start noted just before exec and this line give
// the time from exec to the window's map with no polling in between.
// Override-redirect windows (menus, tooltips) are left out. Ends when the
// display goes away or at end of standard input.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

unsigned long window_pid(Display* display, Window window, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long pid = 0;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data && type == XA_CARDINAL && format == 32 && count == 1)
    pid = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return pid;
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "map_watch: cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify || event.xmap.event != root || event.xmap.override_redirect)
        continue;
      const long long seen = monotonic_ns();
      std::printf("%lld %lu %lu\n", seen, window_pid(display, event.xmap.window, pid_atom),
                  static_cast<unsigned long>(event.xmap.window));
      std::fflush(stdout);
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char byte;
      if (read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
  }
  XCloseDisplay(display);
  return 0;
}
