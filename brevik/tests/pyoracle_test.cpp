// The tests' Python runner: the runs of a program share one interpreter, yet
// each script sees what it would see alone (fresh globals, its own input and
// output, the caller's folder and environment, the interpreter's settings as
// they started), a script that fails or ends the interpreter fails only its
// own run, and a forked copy of a test gets an interpreter of its own.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pyoracle.h"
#include "testfiles.h"

namespace {

TEST(PythonOracle, AScriptSeesNothingAnEarlierOneLeftChanged) {
  struct Case {
    const char *what;
    const char *change;  // run first, on the same input
    const char *check;   // then this, which prints what it sees
    double alone;        // what check prints in an interpreter of its own
  } cases[] = {
      {"a global", "x = 5\nprint(1)", "print(globals().get('x', 7))", 7},
      {"numpy's error setting", "import numpy as np\nnp.seterr(all='raise')\nprint(1)",
       "import numpy as np\nprint(float(np.float64(1.0) / np.float64(0.0)))", INFINITY},
      {"numpy's print setting", "import numpy as np\nnp.set_printoptions(precision=2)\nprint(1)",
       "import numpy as np\nprint(str(np.array([1 / 3]))[1:-1])", 0.33333333},
      {"sys.path", "import sys\nsys.path.insert(0, '/nowhere')\nprint(1)",
       "import sys\nprint(int('/nowhere' in sys.path))", 0},
      {"sys.argv", "import sys\nsys.argv += ['x', 'y']\nprint(1)", "import sys\nprint(len(sys.argv))",
       1},
      {"the recursion limit", "import sys\nsys.setrecursionlimit(60)\nprint(1)",
       "import sys\nprint(int(sys.getrecursionlimit() >= 1000))", 1},
      {"the warning filters", "import warnings\nwarnings.simplefilter('error')\nprint(1)",
       "import warnings\nwarnings.warn('only a warning')\nprint(2)", 2},
      {"the standard input", "import sys\nsys.stdin.readline()\nprint(1)",
       "import sys\nprint(len(sys.stdin.read()))", 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RunPythonOracle(c.change, "one\ntwo\n"), std::vector<double>{1});
    EXPECT_EQ(RunPythonOracle(c.check, "one\ntwo\n"), std::vector<double>{c.alone});
  }
}

TEST(PythonOracle, RunsInTheCallersFolderAndEnvironmentOnItsOwnInputAndOutput) {
  ScratchDir dir("pyoracle");
  WriteWholeFile(dir.Path("n.txt"), "42\n");
  char start[PATH_MAX];
  ASSERT_NE(getcwd(start, sizeof start), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::vector<double> got = RunPythonOracle(
      "import sys\nprint(open('n.txt').read().strip(), len(sys.stdin.buffer.read()))",
      "\xc3\xa9\n");  // two bytes of one character, and the line end
  // What the script's own commands write lands in its output, in order.
  std::string text = RunPythonText(
      "import subprocess, sys\nprint('a', flush=True)\n"
      "subprocess.run(['/usr/bin/head', '-c', '2'], check=True)\nprint('c')",
      "b\nnot read\n");
  ASSERT_EQ(chdir(start), 0);  // the program's folder, as the other cases find it
  const char kProbe[] = "import os\nprint(os.environ.get('ORVAN_ORACLE_PROBE', '7'))";
  setenv("ORVAN_ORACLE_PROBE", "5", 1);
  std::vector<double> set = RunPythonOracle(kProbe, "");
  unsetenv("ORVAN_ORACLE_PROBE");
  EXPECT_EQ(set, std::vector<double>{5});
  EXPECT_EQ(RunPythonOracle(kProbe, ""), std::vector<double>{7});
  EXPECT_EQ(got, (std::vector<double>{42, 3}));
  EXPECT_EQ(text, "a\nb\nc\n");
}

TEST(PythonOracle, AFailedRunFailsOnlyItself) {
  const char *const failing[] = {
      "import sys\nprint(1)\nsys.exit(3)",       // ends with a status
      "print(1)\nraise ValueError('no')",        // raises
      "import os\nprint(1, flush=True)\nos._exit(0)",  // ends the interpreter
  };
  for (const char *script : failing) {
    SCOPED_TRACE(script);
    std::vector<double> got;
    EXPECT_NONFATAL_FAILURE(got = RunPythonOracle(script, ""), "the Python oracle");
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(RunPythonOracle("print(5)", ""), std::vector<double>{5});
  }
}

TEST(PythonOracle, AForkedCopyRunsAnInterpreterOfItsOwn) {
  const char kParent[] = "import os\nprint(os.getppid(), os.getpid())";
  std::vector<double> before = RunPythonOracle(kParent, "");
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0], getpid());
  fflush(stdout), fflush(stderr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<double> got = RunPythonOracle(kParent, "");
    _exit(got.size() == 2 && got[0] == getpid() && got[1] != before[1] ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(RunPythonOracle(kParent, ""), before);  // the parent's interpreter goes on
}

}  // namespace
