// Test support of PyxUI: a private Xvfb server with Mesa's GLX in software,
// the Qt application on it, and the drawing of a colour into the window
// through the render passes (kept apart from the test files, whose Qt GL
// headers do not mix with the GL entry-point table).
#ifndef PYXUI_TESTS_UITEST_H
#define PYXUI_TESTS_UITEST_H

#include <string>

// Starts the server (once per program) and the QApplication on it; false,
// with the reason, when that fails.
bool StartDisplay(std::string *why);
// The DISPLAY of the server, e.g. ":12".
std::string DisplayName();

// With the window's context current: loads the entry points, lets a
// generic pass draw the colour into a borrowed texture and blits it over
// the window's framebuffer of width x height.  False when a step failed.
bool DrawColourIntoWindow(int width, int height, float red, float green, float blue);

#endif
