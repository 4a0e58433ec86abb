// Test support: independent oracles computed by Debian's Python.
#include "pyoracle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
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

const char kFailedOracle[] =
    "scripts/setup.sh installs python3-numpy, python3-scipy and python3-shapely";

// The white-space separated numbers of text.
std::vector<double> ParseNumbers(const std::string &text) {
  std::vector<double> out;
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

// The interpreter's loop for PythonOracleProcess: per request a line
// "<script bytes> <input bytes>", the script and the input; it runs the
// script in fresh globals with the input as its standard input and answers
// "<status> <output bytes>" and the output.
const char kOracleLoop[] = R"(
import io, sys, traceback
inp = sys.stdin.buffer; out = sys.stdout.buffer; keep = sys.stdout
while True:
    head = inp.readline()
    if not head:
        break
    ns, ni = map(int, head.split())
    code = inp.read(ns).decode(); data = inp.read(ni).decode()
    sys.stdin = io.StringIO(data); sys.stdout = buf = io.StringIO(); status = 0
    try:
        exec(compile(code, 'oracle', 'exec'), {'__name__': '__main__'})
    except SystemExit as e:
        if e.code not in (None, 0):
            print(e.code, file=sys.stderr); status = 1
    except BaseException:
        traceback.print_exc(); status = 1
    finally:
        sys.stdout = keep; sys.stdin = sys.__stdin__
    text = buf.getvalue().encode()
    out.write(b'%d %d\n' % (status, len(text))); out.write(text); out.flush()
)";

bool WriteAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= (size_t)n;
  }
  return true;
}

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
    ADD_FAILURE() << "the Python oracle failed (status " << status << "); " << kFailedOracle;
    return out;
  }
  return ParseNumbers(text);
}

bool PythonOracleProcess::Start() {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char *argv[] = {(char *)"/usr/bin/python3", (char *)"-c", (char *)kOracleLoop, nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]), close(out[1]);
  if (rc != 0) {
    close(in[1]), close(out[0]);
    return false;
  }
  pid_ = pid;
  to_ = in[1];
  from_ = fdopen(out[0], "r");
  return from_ != nullptr;
}

PythonOracleProcess::~PythonOracleProcess() {
  if (to_ >= 0) close(to_);
  if (from_) fclose(from_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

std::vector<double> PythonOracleProcess::Run(const char *script, const std::string &input) {
  if (pid_ < 0 && !Start()) {
    ADD_FAILURE() << "cannot run /usr/bin/python3";
    return {};
  }
  std::string head = std::to_string(strlen(script)) + " " + std::to_string(input.size()) + "\n";
  int status = -1;
  size_t size = 0;
  if (!WriteAll(to_, head.data(), head.size()) || !WriteAll(to_, script, strlen(script)) ||
      !WriteAll(to_, input.data(), input.size()) || fscanf(from_, "%d %zu", &status, &size) != 2 ||
      fgetc(from_) != '\n') {
    ADD_FAILURE() << "the Python oracle stopped answering; " << kFailedOracle;
    return {};
  }
  std::string text(size, '\0');
  if (fread(&text[0], 1, size, from_) != size || status != 0) {
    ADD_FAILURE() << "the Python oracle failed; " << kFailedOracle;
    return {};
  }
  return ParseNumbers(text);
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
