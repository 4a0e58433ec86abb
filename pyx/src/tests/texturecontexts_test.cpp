// Texture units as contexts come and go: contexts destroyed and made again,
// the platform giving a freed context's handle to a later one, and contexts
// of other threads.  The program runs without AddressSanitizer's quarantine
// (see CMakeLists.txt), which would never hand a freed address back.
#include <set>
#include <string>
#include <thread>

#include <pyx/gl/texture.h>

#include "gltest.h"

using namespace Velmont::Pyx;

namespace {

GLint Integer(GLenum name) {
  GLint v = -1;
  glGetIntegerv(name, &v);
  return v;
}

// The 2D texture bound on the active unit.
GLuint Bound() {
  return GLuint(Integer(GL_TEXTURE_BINDING_2D));
}

std::unique_ptr<Texture> Texture2D() {
  auto t = std::make_unique<Texture>();
  t->setTarget(GL_TEXTURE_2D);
  return t;
}

}  // namespace

class TextureContexts : public GLTest {};

// Each new context starts with all its units free and binds for real (a new
// context numbers its textures from 1 again), also when it has the handle
// of a destroyed one; the first context keeps its binding throughout.
TEST_F(TextureContexts, RemadeContextsStartWithFreeUnits) {
  const int N = Integer(GL_MAX_TEXTURE_IMAGE_UNITS);
  auto here = Texture2D();
  ASSERT_TRUE(here->bind());
  std::set<void *> handles;
  bool handleCameBack = false;
  for (int round = 0; round < 6; round++) {
    std::string why;
    auto made = GLTestContext::create(&why);
    ASSERT_TRUE(made) << why;
    handleCameBack = !handles.insert(made->handle()).second || handleCameBack;
    ASSERT_EQ(GLContextTracker::currentContext(), made->handle()) << "round " << round;
    auto there = Texture2D();
    ASSERT_TRUE(there->bind());
    EXPECT_EQ(there->unit(), N - 1) << "round " << round;
    EXPECT_EQ(Integer(GL_ACTIVE_TEXTURE), GLint(GL_TEXTURE0 + N - 1)) << "round " << round;
    EXPECT_EQ(Bound(), there->textureID()) << "round " << round;
    EXPECT_TRUE(there->unbind());
    there.reset();
    made.reset();
    ASSERT_EQ(GLContextTracker::currentContext(), nullptr) << "round " << round;
  }
  _context->makeCurrent();
  EXPECT_EQ(here->unit(), N - 1);
  EXPECT_EQ(Bound(), here->textureID());
  EXPECT_TRUE(here->unbind());
  if (!handleCameBack) GTEST_SKIP() << "no destroyed context's handle came back here";
}

// A context of another thread has a table of its own, whatever this thread
// has bound, and leaves this thread's binding alone.
TEST_F(TextureContexts, ContextsOfOtherThreadsHaveTheirOwnUnits) {
  const int N = Integer(GL_MAX_TEXTURE_IMAGE_UNITS);
  auto here = Texture2D(), also = Texture2D();
  ASSERT_TRUE(here->bind());
  ASSERT_TRUE(also->bind());
  int unitThere = -2;
  GLuint boundThere = 0, nameThere = 0;
  std::thread other([&] {
    std::string why;
    auto mine = GLTestContext::create(&why);
    if (!mine) return;
    auto first = Texture2D();
    if (!first->bind()) return;
    unitThere = first->unit();
    boundThere = Bound();
    nameThere = first->textureID();
    first->unbind();
  });
  other.join();
  EXPECT_EQ(unitThere, N - 1);
  EXPECT_EQ(boundThere, nameThere);
  EXPECT_EQ(here->unit(), N - 1);
  EXPECT_EQ(also->unit(), N - 2);
  EXPECT_EQ(Bound(), also->textureID());
  EXPECT_TRUE(also->unbind());
  EXPECT_TRUE(here->unbind());
}
