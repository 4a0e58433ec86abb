// Draw-ID scenes shared by the drawable tests and the no-extension tests:
// each draws into a 30 x 8 integer target and returns its red channel, row
// after row from the bottom.  The programs are preprocessed after
// DrawBuffers::setup, so they follow the drawing way switched on.
#ifndef PYXGL_TESTS_DRAWID_H
#define PYXGL_TESTS_DRAWID_H

#include <vector>

namespace DrawIDScene {

constexpr int kWidth = 30;
constexpr int kHeight = 8;

// Three instances of one strip with draw-ID base 10: instance i fills
// columns 10 i to 10 i + 9 with its draw ID, placed by that ID.
std::vector<unsigned> Instances(bool *drawn = nullptr);

// Three draw commands over one index buffer of the given type (two
// triangles each; command 2 starts at index 6 and adds 4 to its vertices),
// commands 2 and 0 drawn with draw-ID base 20: strip 2 gets 22, strip 0 20
// and strip 1 nothing (0).  drawn, when given, receives the draw's result
// (otherwise a refused draw fails the test).
std::vector<unsigned> Commands(unsigned indexType, bool *drawn = nullptr);

// What both scenes should give.
std::vector<unsigned> ExpectedInstances();
std::vector<unsigned> ExpectedCommands();

}  // namespace DrawIDScene

#endif
