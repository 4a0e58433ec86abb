// ctest program: own (it sets or fakes the extension answers kept per context handle)
// "PYX_NO_GL_EXTENSIONS": read when a context first asks, and kept for it.
//
// A context's answers outlive the context (its handle may come back for a
// later one), so these cases run in a program of their own.
#include <stdlib.h>

#include <pyx/gl/glutilities.h>

#include "gltest.h"

class GLExtensions : public GLTest {};

TEST_F(GLExtensions, VariableBeforeAndAfterTheFirstQuery) {
  const char *name = "GL_ARB_draw_indirect";  // llvmpipe lists it
  unsetenv("PYX_NO_GL_EXTENSIONS");
  ASSERT_TRUE(hasGLExtension(name));

  // Set after the first query: no effect on that context.
  setenv("PYX_NO_GL_EXTENSIONS", "0", 1);  // its value does not matter
  EXPECT_TRUE(hasGLExtension(name));
  EXPECT_TRUE(hasGLExtension("ARB_draw_indirect"));

  // Set before the first query of a fresh context: false for every name,
  // also once the variable is gone.
  std::string why;
  auto disabled = GLTestContext::createFresh(&why);
  ASSERT_TRUE(disabled) << why;
  EXPECT_FALSE(hasGLExtension(name));
  unsetenv("PYX_NO_GL_EXTENSIONS");
  EXPECT_FALSE(hasGLExtension(name));
  EXPECT_FALSE(hasGLExtension("ARB_draw_indirect"));

  // A third context, asked with the variable unset, sees the driver's list;
  // the first still answers from its own set.
  auto plain = GLTestContext::createFresh(&why);
  ASSERT_TRUE(plain) << why;
  EXPECT_TRUE(hasGLExtension(name));
  _context->makeCurrent();
  EXPECT_TRUE(hasGLExtension(name));
  disabled->makeCurrent();
  EXPECT_FALSE(hasGLExtension(name));
  _context->makeCurrent();
}
