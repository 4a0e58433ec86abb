/*
 * Runs child programs over a pair of pipes and builds a local HTTPS server on top of that. The
 * constructor starts the child, Write and ReadLine talk to it, and Wait closes its input, collects
 * its exit status and kills it if it lingers. The server first makes its certificates, then starts
 * its Python child and learns the ports from the first line it prints.
 */
#include "childprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char **environ;

ChildProcess::ChildProcess(const std::vector<std::string> &argv) {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps the child from inheriting the parent's ends; otherwise it would hold its
  // own input open and never see it end. The copies made on 0 and 1 do not carry the flag.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "no pipes";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so that a read reports the end of output once the child is
  // gone.
  close(toChild[0]);
  close(fromChild[1]);
  // Stored before the result is checked, so that the destructor closes both pipes even when the
  // start failed.
  in_ = toChild[1];
  out_ = fromChild[0];
  // A child that has gone must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return;
  }
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  Wait();
  if (out_ >= 0)
    close(out_);
}

void ChildProcess::Write(const std::string &text) {
  size_t done = 0;
  // A pipe may take part of the text, so the rest is offered again. After Wait the input is closed
  // and any non-empty text fails the check below.
  while (in_ >= 0 && done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n <= 0)
      break;
    done += (size_t)n;
  }
  EXPECT_EQ(done, text.size()) << "the child did not take its input";
}

std::string ChildProcess::ReadLine(int timeoutMs) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (pending_.find('\n') == std::string::npos && out_ >= 0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The limit covers the whole call, not each poll: with 20000 ms allowed and 15000 gone, 5000
    // are left.
    int left = timeoutMs - (int)((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
    struct pollfd p = {out_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0)
      return std::string();
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0)
      return std::string();
    // One read may bring several lines or half of one. What follows the first line feed waits here
    // for the next call, as does an unfinished line after a timeout.
    pending_.append(buf, (size_t)n);
  }
  size_t end = pending_.find('\n');
  if (end == std::string::npos)
    return std::string();
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  return line;
}

int ChildProcess::Wait() {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  if (pid_ <= 0)
    return -1;
  int status = 0;
  // Polls up to 1000 times, 10 ms apart, which gives the child about 10 s.
  for (int i = 0; i < 1000; i++) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Forgetting the process id makes a second Wait return -1 and keeps a reused id from being
      // waited for or killed.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  ADD_FAILURE() << "a child process did not end and was killed";
  pid_ = -1;
  return -1;
}

// In the script, leaf takes the server's name, the signing authority and the address to certify;
// both authorities must exist before it runs.
void MakeTestCertificates(const std::string &folder) {
  // Elliptic-curve keys: made in milliseconds.
  std::string script =
      "set -e; cd '" + folder +
      "'\n"
      "key='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'\n"
      "authority() { openssl req -x509 $key -keyout $1.key -out $1.pem -days 2 -subj \"/CN=$2\" "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null; }\n"
      "leaf() {\n"
      "  openssl req -new $key -keyout $1.key -out $1.csr -subj /CN=$1 2>/dev/null\n"
      "  printf 'subjectAltName=%s\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' $3 > $1.ext\n"
      "  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -days 2 -out $1.pem "
      "-extfile $1.ext 2>/dev/null\n"
      "}\n"
      "authority ca 'Orvan Test Authority'; authority other 'Other Authority'\n"
      "leaf good ca IP:127.0.0.1; leaf foreign other IP:127.0.0.1; leaf named ca DNS:localhost\n";
  RunCommand(script);
}

LocalTLSServer::LocalTLSServer() : dir_("tls") {
  MakeTestCertificates(dir_.path());
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", SourcePath("brevik/tests/support/tlsserver.py"), dir_.path()});
  std::string line = process_->ReadLine();
  // The ports must come in the order of the Server enum, since URL uses it as the index. They are
  // filled from left to right, so a port for kNamed means all three were read.
  if (sscanf(line.c_str(), "%d %d %d", &ports_[0], &ports_[1], &ports_[2]) != 3)
    ADD_FAILURE() << "the HTTPS server did not start: '" << line << "'";
}

std::string LocalTLSServer::URL(Server server, const char *path) const {
  return "https://127.0.0.1:" + std::to_string(ports_[server]) + path;
}
