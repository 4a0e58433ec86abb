// Test support: independent oracles computed by Debian's Python.
#include "pyoracle.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// A temporary file holding text; removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string &text) {
    char name[] = "/tmp/orvan-pyoracle-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return;
    path_ = name;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += (size_t)n;
    }
    close(fd);
    ok_ = done == text.size();
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

}  // namespace

std::vector<double> RunPythonOracle(const char *script, const std::string &input) {
  std::vector<double> out;
  TempFile code(script), data(input);
  if (!code.ok() || !data.ok()) {
    ADD_FAILURE() << "cannot write the oracle's temporary files";
    return out;
  }
  std::string cmd = "/usr/bin/python3 " + code.path() + " < " + data.path();
  FILE *pipe = popen(cmd.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run /usr/bin/python3";
    return out;
  }
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  int status = pclose(pipe);
  if (status != 0) {
    ADD_FAILURE() << "the Python oracle failed (status " << status
                  << "); scripts/setup.sh installs python3-numpy, python3-scipy "
                     "and python3-shapely";
    return out;
  }
  const char *p = text.c_str();
  char *end;
  for (;;) {
    double v = strtod(p, &end);
    if (end == p) break;
    out.push_back(v);
    p = end;
  }
  return out;
}

void AppendNumbers(std::string *text, const double *values, size_t count) {
  char buf[40];
  for (size_t i = 0; i < count; i++) {
    snprintf(buf, sizeof buf, "%.17g ", values[i]);
    *text += buf;
  }
  *text += '\n';
}

void AppendPointSet(std::string *text, const double *xyz, size_t count) {
  double n = (double)count;
  AppendNumbers(text, &n, 1);
  AppendNumbers(text, xyz, 3 * count);
}

const char *const kPyPointSets = R"(
import sys
import numpy as np
def point_sets():
    tok = np.array(sys.stdin.read().split(), dtype=float)
    pos = 0
    while pos < len(tok):
        n = int(tok[pos]); pos += 1
        yield tok[pos:pos + 3 * n].reshape(n, 3)
        pos += 3 * n
)";

const char *const kPyReadChannels = R"(
import sys
import OpenImageIO as oiio
path = sys.stdin.readline().strip()
names = sys.stdin.readline().split()
inp = oiio.ImageInput.open(path)
if inp is None:
    sys.exit(oiio.geterror())
spec = inp.spec()
pixels = inp.read_image("float")
inp.close()
print(spec.width, spec.height)
for name in names:
    for v in pixels[:, :, spec.channelnames.index(name)].ravel():
        print(repr(float(v)))
)";
