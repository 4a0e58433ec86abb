// Test support: independent oracles computed by Debian's Python.
#include "pyoracle.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

namespace {

const char kFailedOracle[] =
    "scripts/setup.sh installs python3-numpy, python3-scipy, python3-shapely and the other "
    "modules the oracles import";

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

// The interpreter's loop for PythonOracleProcess, which talks to it on
// descriptor 3: per request a line "<script bytes> <input bytes> <folder
// bytes> <environment bytes>", the script, its input, the caller's working
// folder and environment (its "NAME=value" entries, each ended by a zero
// byte).  It runs the script as a fresh interpreter would run it with the
// input on its standard input and its standard output read back: in that
// folder and environment, in fresh globals, with descriptors 0 and 1 on
// files of their own (what the script's own commands read and write too)
// and sys.argv as a script's.  It
// answers "<status> <output bytes>" and what the script wrote.  What a
// script may change for the scripts after it is put back after each run:
// sys.path, sys.argv, the recursion limit, the warning filters and numpy's
// error and print settings.
const char kOracleLoop[] = R"(
import io, os, sys, traceback, warnings
try:
    import numpy
    np_err, np_print = numpy.geterr(), numpy.get_printoptions()
except ImportError:
    numpy = None
inp = open(3, 'rb', closefd=False); out = open(3, 'wb', closefd=False)
ienc, ierr = sys.stdin.encoding, sys.stdin.errors
oenc, oerr = sys.stdout.encoding, sys.stdout.errors
path, limit = list(sys.path), sys.getrecursionlimit()
def onto(fd, data):
    f = os.memfd_create('oracle')
    view = memoryview(data)
    while view:
        view = view[os.write(f, view):]
    os.lseek(f, 0, 0); os.dup2(f, fd); os.close(f)
while True:
    head = inp.readline()
    if not head:
        break
    ns, ni, nf, ne = map(int, head.split())
    code = inp.read(ns).decode(); data = inp.read(ni); folder = inp.read(nf).decode()
    env = dict(e.split(b'=', 1) for e in inp.read(ne).split(b'\0') if b'=' in e)
    status = 0
    try:
        os.chdir(folder)
        if env != dict(os.environb):
            os.environb.clear(); os.environb.update(env)
            if 'time' in sys.modules:
                sys.modules['time'].tzset()
        onto(0, data); onto(1, b'')
        sys.stdin = open(0, 'r', encoding=ienc, errors=ierr, newline='\n', closefd=False)
        sys.stdout = open(1, 'w', encoding=oenc, errors=oerr, newline='\n', closefd=False)
        sys.argv = ['oracle']
        with warnings.catch_warnings():
            exec(compile(code, 'oracle', 'exec'), {'__name__': '__main__'})
    except SystemExit as e:
        if e.code not in (None, 0):
            print(e.code, file=sys.stderr); status = 1
    except BaseException:
        traceback.print_exc(); status = 1
    finally:
        try:
            sys.stdout.flush()
        except Exception:
            pass
        sys.stdout = sys.__stdout__; sys.stdin = sys.__stdin__
        sys.path[:] = path; sys.setrecursionlimit(limit)
        if numpy is not None:
            numpy.seterr(**np_err); numpy.set_printoptions(**np_print)
    text = os.pread(1, os.fstat(1).st_size, 0)
    out.write(b'%d %d\n' % (status, len(text))); out.write(text); out.flush()
)";

// Writes all of data to the socket fd; false if the peer is gone (without
// the SIGPIPE a write would raise).
bool SendAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= (size_t)n;
  }
  return true;
}

// The interpreter of the program's RunPythonOracle and RunPythonText runs;
// the lock keeps the requests of threads apart.
std::mutex &SharedOracleLock() {
  static std::mutex lock;
  return lock;
}

PythonOracleProcess &SharedOracle() {
  static PythonOracleProcess shared;
  return shared;
}

}  // namespace

std::vector<double> RunPythonOracle(const char *script, const std::string &input) {
  std::lock_guard<std::mutex> hold(SharedOracleLock());
  return SharedOracle().Run(script, input);
}

std::string RunPythonText(const char *script, const std::string &input) {
  std::lock_guard<std::mutex> hold(SharedOracleLock());
  return SharedOracle().RunText(script, input);
}

bool PythonOracleProcess::Start() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  char *argv[] = {(char *)"/usr/bin/python3", (char *)"-c", (char *)kOracleLoop, nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  owner_ = getpid();
  pid_ = pid;
  fd_ = fds[0];
  from_ = fdopen(fds[0], "r");
  if (!from_) {
    Stop();
    return false;
  }
  return true;
}

void PythonOracleProcess::Stop() {
  // A forked copy of the test closes its copies of the socket and leaves
  // the interpreter, its parent's child, alone.
  if (from_) fclose(from_);
  else if (fd_ >= 0) close(fd_);
  if (pid_ > 0 && owner_ == getpid()) waitpid(pid_, nullptr, 0);
  from_ = nullptr;
  fd_ = -1;
  pid_ = -1;
}

PythonOracleProcess::~PythonOracleProcess() { Stop(); }

bool PythonOracleProcess::Exchange(const char *script, const std::string &input,
                                   std::string *text) {
  if (pid_ > 0 && owner_ != getpid()) Stop();
  if (pid_ < 0 && !Start()) {
    ADD_FAILURE() << "cannot run /usr/bin/python3";
    return false;
  }
  char folder[PATH_MAX];
  if (!getcwd(folder, sizeof folder)) {
    ADD_FAILURE() << "cannot name the working folder for the Python oracle";
    return false;
  }
  std::string env;
  for (char **e = environ; *e; e++) env.append(*e, strlen(*e) + 1);
  std::string head = std::to_string(strlen(script)) + " " + std::to_string(input.size()) + " " +
                     std::to_string(strlen(folder)) + " " + std::to_string(env.size()) + "\n";
  int status = -1;
  size_t size = 0;
  if (!SendAll(fd_, head.data(), head.size()) || !SendAll(fd_, script, strlen(script)) ||
      !SendAll(fd_, input.data(), input.size()) || !SendAll(fd_, folder, strlen(folder)) ||
      !SendAll(fd_, env.data(), env.size()) ||
      fscanf(from_, "%d %zu", &status, &size) != 2 || fgetc(from_) != '\n') {
    Stop();  // the next run starts a new interpreter
    ADD_FAILURE() << "the Python oracle stopped answering; " << kFailedOracle;
    return false;
  }
  text->assign(size, '\0');
  if (size > 0 && fread(&(*text)[0], 1, size, from_) != size) {
    Stop();
    text->clear();
    ADD_FAILURE() << "the Python oracle stopped answering; " << kFailedOracle;
    return false;
  }
  if (status != 0) {
    ADD_FAILURE() << "the Python oracle failed; " << kFailedOracle;
    return false;
  }
  return true;
}

std::vector<double> PythonOracleProcess::Run(const char *script, const std::string &input) {
  std::string text;
  if (!Exchange(script, input, &text)) return {};
  return ParseNumbers(text);
}

std::string PythonOracleProcess::RunText(const char *script, const std::string &input) {
  std::string text;
  Exchange(script, input, &text);
  return text;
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
