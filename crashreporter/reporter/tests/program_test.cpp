// velmontcrashreporter end to end: a client of ours crashes with SIGSEGV
// and asks for a dump from its handler; the program uploads it to a
// loopback stand-in of the service (trusting the "ca-bundle.crt" beside
// it).  The dump is read by a parser written from the published format and
// by lldb; interactive mode runs under a private X server, driven by
// xdotool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <regex>
#include <string>
#include <vector>

#include "basesupport.h"
#include "testfiles.h"
#include "uploadserver.h"

namespace {

std::string Quote(const std::string &text) {
  return "'" + text + "'";
}

// Shell helpers of the scripts below.  poll <seconds> <command...> runs the
// command every 0.1 s until it succeeds, for at most that long.  Under X:
// shown <title> sets w to a mapped window of that title; focus <window>
// gives it the keyboard focus (there is no window manager) and succeeds once
// it has it, so that a key sent next reaches it; gone <title> succeeds while
// no window of that title is mapped.  ended <pid> succeeds once the process
// has ended; xready once the X server of DISPLAY takes connections.  The limits are generous: a loaded
// machine may take long to start a program or to draw a window.
const std::string kShellHelpers =
    "poll() { t=$(($1 * 10)); shift; until \"$@\"; do t=$((t - 1)); [ $t -gt 0 ] || return 1; "
    "sleep 0.1; done; }; "
    "shown() { w=$(xdotool search --onlyvisible --name \"$1\" 2>/dev/null | head -n 1); [ -n \"$w\" ]; }; "
    "focus() { xdotool windowfocus \"$1\" 2>/dev/null; "
    "[ \"$(xdotool getwindowfocus -f 2>/dev/null)\" = \"$1\" ]; }; "
    "gone() { ! xdotool search --onlyvisible --name \"$1\" >/dev/null 2>&1; }; "
    "ended() { ! kill -0 \"$1\" 2>/dev/null; }; "
    "xready() { xdotool getdisplaygeometry >/dev/null 2>&1; }; ";

// Copies its input's lines, each after the time it came (seconds since the epoch).
const char kStampLines[] =
    "import sys, time\n"
    "for line in iter(sys.stdin.readline, \"\"):\n"
    "    sys.stdout.write(\"%.3f %s\" % (time.time(), line))\n";

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    mkdir(scratch_.Path("run").c_str(), 0700);
    mkdir(scratch_.Path("dumps").c_str(), 0700);
    mkdir(scratch_.Path("prog").c_str(), 0700);
    RunCommand("cp " + Quote(ProgramDir() + "/velmontcrashreporter") + " " +
               Quote(ProgramDir() + "/bundle-signing.key") + " " + Quote(scratch_.Path("prog")) +
               " && cp " + Quote(server_.CABundle()) + " " +
               Quote(scratch_.Path("prog/ca-bundle.crt")));
    WriteWholeFile(commandLog_, "the commands");
  }

  // Runs the program with args while the client runs in mode (none: no
  // client); returns the program's exit status.  The program's standard
  // error lands in "err", the client's output in "client".
  int Run(const std::string &args, const char *mode, const std::string &url = "/ok") {
    std::string script =
        "cd " + Quote(scratch_.path()) + " || exit 1; unset SSL_CERT_FILE; export XDG_RUNTIME_DIR=" +
        Quote(scratch_.Path("run")) + " VELMONT_LOG_LEVEL=message VELMONT_LOG_FILE=" +
        Quote(scratch_.Path("log")) + " VL_BREAKPAD_UPLOAD_MINIDUMP_TO=" +
        Quote(server_.URL(url.c_str())) + " ORVAN_CMD_LOG=" + Quote(commandLog_) +
        " ORVAN_CFG=" + Quote(scratch_.Path("none")) + "; ./prog/velmontcrashreporter " + args +
        " 2>err >/dev/null & p=$!; " +
        (mode ? Quote(ProgramDir() + "/crashclient") + " " + mode + " >client; " : "") +
        // A reporter whose client never came is stopped.
        "(sleep 240; kill $p) >/dev/null 2>&1 & w=$!; wait $p; r=$?; kill $w 2>/dev/null; echo $r";
    return std::stoi(RunCommand(script));
  }
  // Runs the shell script session under a private X server; its exit status
  // as printed ("<n>\n").  The X server picks its own free display and
  // writes it out: a display chosen by probing beforehand (xvfb-run -a) can
  // be taken by another test run starting at the same moment.  It does not
  // reset when its last client leaves (-noreset): the session's probes
  // (xdotool) come and go while the reporter starts, and a client that
  // connects during a reset is refused ("could not connect to display").
  //
  // For a failure's message (Trace()): when the X server started, named its
  // display and took connections, whether it still did once the session
  // ended, what it wrote, and the session traced (sh -x), each command
  // stamped with the time it came.
  std::string UnderX(const std::string &session) {
    WriteWholeFile(scratch_.Path("session.sh"), kShellHelpers + session);
    const std::string display = Quote(scratch_.Path("display"));
    const std::string x =
        kShellHelpers + "stamp() { echo \"$(date +%s.%N) $*\" >>" + Quote(scratch_.Path("xtimes")) +
        "; }; stamp start; Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1024x768x24 3>" + display +
        " >/dev/null 2>" + Quote(scratch_.Path("xvfb")) + " & x=$!; poll 120 [ -s " + display +
        " ]; stamp display $(cat " + display + "); export DISPLAY=:$(cat " + display +
        "); poll 120 xready; stamp ready $?; { sh -x " + Quote(scratch_.Path("session.sh")) +
        " 2>&1 >/dev/null; echo $? >" + Quote(scratch_.Path("rc")) + "; } | /usr/bin/python3 -u -c '" +
        kStampLines + "' >" + Quote(scratch_.Path("trace")) + "; r=$(cat " + Quote(scratch_.Path("rc")) +
        "); xready; stamp session ended $r, server ready $?, $(kill -0 $x 2>/dev/null || echo not) running; "
        "kill $x; wait $x; echo $r";
    WriteWholeFile(scratch_.Path("x.sh"), x);
    return RunCommand("sh " + Quote(scratch_.Path("x.sh")));
  }
  // The session's trace with the rounds of its polls folded: a run of lines
  // whose commands are each among the eight before them is shown as its
  // count and its last line (a run of three or fewer as it is).
  std::string Trace() {
    std::string out = "X server:\n" + ReadWholeFile(scratch_.Path("xtimes")) +
                      "X server's output:\n" + ReadWholeFile(scratch_.Path("xvfb")) + "session trace:\n";
    std::deque<std::string> recent;
    std::vector<std::string> run;
    auto flush = [&] {
      if (run.size() > 3)
        out += "  ... " + std::to_string(run.size()) + " lines of repeated commands, the last:\n" +
               run.back() + "\n";
      else
        for (const std::string &line : run)
          out += line + "\n";
      run.clear();
    };
    for (const std::string &line : Lines(ReadWholeFile(scratch_.Path("trace")))) {
      const std::string command = line.substr(std::min(line.find(' '), line.size()));
      if (std::find(recent.begin(), recent.end(), command) != recent.end()) {
        run.push_back(line);
      } else {
        flush();
        out += line + "\n";
      }
      recent.push_back(command);
      if (recent.size() > 8)
        recent.pop_front();
    }
    flush();
    return out;
  }
  std::vector<std::string> Log() { return Lines(ReadWholeFile(scratch_.Path("log"))); }
  std::vector<std::string> Dumps() {
    return Lines(RunCommand("ls " + Quote(scratch_.Path("dumps"))));
  }
  // The client's dump lines: tid, rip, fault.
  std::vector<std::smatch> ClientDumps(std::vector<std::string> &lines) {
    lines = Lines(ReadWholeFile(scratch_.Path("client")));
    std::vector<std::smatch> dumps;
    static const std::regex line("dump tid=([0-9]+) rip=([0-9a-f]+) fault=([0-9a-f]+) answer=3");
    for (const std::string &l : lines) {
      std::smatch m;
      if (std::regex_match(l, m, line))
        dumps.push_back(m);
    }
    return dumps;
  }

  UploadServer server_;
  ScratchDir scratch_{"program"};
  std::string commandLog_ = scratch_.Path("commands.log");
};

TEST_F(Program, CrashIsDumpedAndUploaded) {
  EXPECT_EQ(Run("dumps 0", "crash"), 0);
  std::vector<std::string> clientLines;
  std::vector<std::smatch> client = ClientDumps(clientLines);
  ASSERT_EQ(client.size(), 1u) << ReadWholeFile(scratch_.Path("client"));
  const std::string tid = client[0][1], rip = client[0][2];
  const std::string tidHex = [&] {
    char text[16];
    snprintf(text, sizeof text, "%x", std::stoi(tid));
    return std::string(text);
  }();

  std::vector<std::string> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  const std::string dump = scratch_.Path("dumps") + "/" + dumps[0];
  std::vector<std::string> facts = ParseMinidump(dump);
  ASSERT_GE(facts.size(), 5u);
  EXPECT_EQ(facts[1], "system 9 8201");
  EXPECT_EQ(facts[2].rfind("exception " + tidHex + " b ", 0), 0u) << facts[2];
  EXPECT_EQ(facts[2].substr(facts[2].rfind(' ')), " 10") << "the fault address";
  EXPECT_EQ(facts[3].rfind("thread " + tidHex + " " + rip + " ", 0), 0u) << facts[3];
  EXPECT_EQ(facts[4], "stack-in-memory");

  // lldb reads the same thread and instruction.
  std::string lldb = RunCommand("lldb -b -c " + Quote(dump) + " -o 'thread list' 2>/dev/null");
  char expected[96];
  snprintf(expected, sizeof expected, "tid = %s, 0x%016llx", tid.c_str(),
           std::stoull(rip, nullptr, 16));
  EXPECT_NE(lldb.find(expected), std::string::npos) << lldb;

  std::vector<ReceivedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedPart *sent = requests[0].Find("minidump-file");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->fileName, "dumps/" + dumps[0]) << "the path as the folder was given";
  EXPECT_EQ(sent->content, ReadWholeFile(dump));
  ASSERT_NE(requests[0].Find("VlTargetOS"), nullptr);
  EXPECT_EQ(requests[0].Find("VlTargetOS")->content, "linux");
  ASSERT_NE(requests[0].Find("CommandLog"), nullptr) << "a file the environment names";
  EXPECT_EQ(requests[0].Find("CommandLog")->content, "the commands");
  EXPECT_EQ(requests[0].Find("Config"), nullptr) << "a file that does not exist";

  std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().substr(log.back().find("] ") + 2), "Exiting...0");
  EXPECT_EQ(ReadWholeFile(scratch_.Path("err")), "");
}

TEST_F(Program, ClientThatExitsCleanlyEndsTheReporterQuietly) {
  EXPECT_EQ(Run("dumps 0", "exit"), 0);
  EXPECT_TRUE(Dumps().empty());
  EXPECT_TRUE(server_.Requests().empty());
  std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().substr(log.back().find("] ") + 2), "Exiting...0");
}

TEST_F(Program, TheLastOfTwoDumpsIsReported) {
  EXPECT_EQ(Run("dumps 0", "twodumps"), 0);
  std::vector<std::string> clientLines;
  EXPECT_EQ(ClientDumps(clientLines).size(), 2u);
  EXPECT_EQ(Dumps().size(), 2u);
  std::string last;
  for (const std::string &line : Log()) {
    size_t at = line.find("\tfile_path   = ");
    if (at != std::string::npos)
      last = line.substr(at + 15);
  }
  std::vector<ReceivedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_NE(requests[0].Find("minidump-file"), nullptr);
  EXPECT_EQ(requests[0].Find("minidump-file")->fileName, last);
}

// A second reporter started while the first runs ends at once, saying why;
// the first goes on, and its client's exit ends it as usual.
TEST_F(Program, SecondReporterLeavesTheFirstRunning) {
  const std::string script =
      kShellHelpers + "cd " + Quote(scratch_.path()) + " || exit 1; export XDG_RUNTIME_DIR=" +
      Quote(scratch_.Path("run")) + " VELMONT_LOG_LEVEL=message; VELMONT_LOG_FILE=first ./prog/velmontcrashreporter dumps 0 2>err "
      ">/dev/null & p=$!; poll 120 [ -S run/Orvan.VL_PRODUCT_VERSION.BreakPad ]; VELMONT_LOG_FILE=second ./prog/velmontcrashreporter dumps 0 2>>err >/dev/null; "
      "echo second=$?; sleep 0.5; kill -0 $p 2>/dev/null && echo first runs; " +
      Quote(ProgramDir() + "/crashclient") + " exit >client; (sleep 240; kill $p) >/dev/null 2>&1 & w=$!; "
      "wait $p; echo first=$?; kill $w 2>/dev/null";
  EXPECT_EQ(RunCommand(script), "second=255\nfirst runs\nfirst=0\n");
  std::vector<std::string> second = Lines(ReadWholeFile(scratch_.Path("second")));
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second.back().substr(second.back().find("] ") + 2),
            "\treason: another server answers on '" + scratch_.Path("run") + "/Orvan.VL_PRODUCT_VERSION.BreakPad'");
  EXPECT_EQ(second[second.size() - 2].substr(second[second.size() - 2].find("] ") + 2), "failed to start");
  std::vector<std::string> first = Lines(ReadWholeFile(scratch_.Path("first")));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back().substr(first.back().find("] ") + 2), "Exiting...0");
  EXPECT_EQ(std::count(first.begin(), first.end(), first.back()), 1);
}

// The dump folder is one anyone may write to.  While the reporter waits for
// its client, a second user (setpriv, when the test runs as root; else the
// test itself) puts a link to a private file, or a file of its own, in the
// dump's place: neither is sent, and the private file stays as it was.
TEST_F(Program, WhatIsPutInTheDumpsPlaceIsNotSent) {
  const bool root = geteuid() == 0;
  ASSERT_EQ(chmod(scratch_.Path("dumps").c_str(), 0777), 0);
  WriteWholeFile(scratch_.Path("secret"), "root only");
  ASSERT_EQ(chmod(scratch_.Path("secret").c_str(), 0600), 0);
  if (root) {
    ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);  // the other user reaches the dump folder
  }
  const std::string other = root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  for (const char *plant : {"ln -s ../secret", "cp /dev/null"}) {
    if (!root && std::string(plant) == "cp /dev/null")
      continue;  // only another user's file is not ours
    // The last round's client output goes too: the wait below must not find
    // its answer before this round's client has started.
    RunCommand("rm -f " + Quote(scratch_.Path("go")) + " " + Quote(scratch_.Path("client")) + " " +
               Quote(scratch_.Path("dumps")) + "/*");
    const std::string script =
        kShellHelpers + "cd " + Quote(scratch_.path()) +
        " || exit 1; unset SSL_CERT_FILE; export XDG_RUNTIME_DIR=" + Quote(scratch_.Path("run")) +
        " VELMONT_LOG_LEVEL=message VELMONT_LOG_FILE=log VL_BREAKPAD_UPLOAD_MINIDUMP_TO=" +
        Quote(server_.URL("/ok")) + "; ./prog/velmontcrashreporter dumps 0 2>err >/dev/null & p=$!; " +
        Quote(ProgramDir() + "/crashclient") + " dumpwait >client & c=$!; "
        "poll 120 grep -q answer=3 client; "
        "d=$(ls dumps); " + other + "sh -c \"rm -f dumps/$d && " + plant + " dumps/$d\"; touch go; wait $c; "
        "(sleep 240; kill $p) >/dev/null 2>&1 & w=$!; wait $p; echo $?; kill $w 2>/dev/null";
    EXPECT_EQ(RunCommand(script), "0\n") << plant;
    // What the other user put there.
    EXPECT_EQ(RunCommand("stat -c '%F %u' " + Quote(scratch_.Path("dumps")) + "/*"),
              std::string(plant[0] == 'l' ? "symbolic link " : "regular empty file ") +
                  (root ? "65534" : std::to_string(geteuid())) + "\n")
        << plant;
    EXPECT_TRUE(server_.Requests().empty()) << plant << ": something was sent";
    std::string log = ReadWholeFile(scratch_.Path("log"));
    EXPECT_NE(log.find("Response code: 0"), std::string::npos) << plant;
  }
  EXPECT_EQ(ReadWholeFile(scratch_.Path("secret")), "root only");
}

TEST_F(Program, WrongArgumentCount) {
  struct Case {
    const char *args, *count;
  } cases[] = {{"dumps", "2"}, {"dumps 0 extra", "4"}};
  for (const Case &c : cases) {
    EXPECT_EQ(Run(c.args, nullptr), 2) << c.args;
    std::string err = ReadWholeFile(scratch_.Path("err"));
    EXPECT_NE(err.find(std::string("Incorrect number of arguments (") + c.count + " provided)\n" +
                       "Should be ./prog/velmontcrashreporter <minidump destination directory> "
                       "<interactive mode>"),
              std::string::npos)
        << err;
    EXPECT_NE(ReadWholeFile(scratch_.Path("log")).find("EXCEPTION REPORT"), std::string::npos);
  }
}

TEST_F(Program, InteractiveModeShowsTheProductDialog) {
  // Under a private X server: the window appears, is drawn, and a click on
  // "Send" uploads; Return closes the outcome box and Escape the dialog.
  const std::string session =
      "unset QT_QPA_PLATFORM; cd " + Quote(scratch_.path()) +
      " || exit 1; unset SSL_CERT_FILE; export XDG_RUNTIME_DIR=" + Quote(scratch_.Path("run")) +
      " VL_BREAKPAD_UPLOAD_MINIDUMP_TO=" + Quote(server_.URL("/ok")) +
      " ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\"" +
      "; ./prog/velmontcrashreporter dumps 1 2>err >/dev/null & p=$!; " +
      Quote(ProgramDir() + "/crashclient") + " crash >client; " +
      "poll 120 shown 'Kaleidora Crash Reporter' || { kill $p; exit 3; }; id=$w; "
      // Drawn once its picture has more than one colour.
      "drawn() { import -window $id shot.png 2>/dev/null && [ $(identify -format %k shot.png) -gt 1 ]; }; "
      "poll 120 drawn; eval $(xdotool getwindowgeometry --shell $id); "
      "xdotool mousemove --window $id $((WIDTH / 4)) $((HEIGHT - 36)) click 1; "
      "poll 120 shown 'Upload Succeeded' || { kill $p; exit 4; }; "
      "poll 60 focus $w && xdotool key Return; poll 60 gone 'Upload Succeeded'; "
      "poll 60 focus $id && xdotool key Escape; "
      "poll 120 ended $p; "
      "kill -0 $p 2>/dev/null && kill $p; wait $p";
  std::string rc = UnderX(session);
  EXPECT_EQ(rc, "0\n") << "3: no dialog, 4: no outcome box\n"
                       << ReadWholeFile(scratch_.Path("err")) << Trace();
  // Drawn: more than one colour.
  EXPECT_GT(std::stoi(RunCommand("identify -format %k " + Quote(scratch_.Path("shot.png")))), 1);
  std::vector<ReceivedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].Find("UserEmail"), nullptr);
  EXPECT_NE(requests[0].Find("UserComments"), nullptr);
  EXPECT_NE(requests[0].Find("minidump-file"), nullptr);
}

// A stalled service, under a private X server driven by xdotool: "Send"
// shows the busy indicator, and its "Cancel" (pressed with the space bar, the
// button having the focus) ends the upload in its first attempt; no outcome
// box comes, the dialog stays for a later send and Escape closes it.  The
// dump stays in its folder.
//
// That no box came needs no wait: the indicator goes in the finish step,
// which would show the box before the dialog could take another key, and a
// box blocks the dialog.  So a dialog that closes on Escape proves the step
// returned without one; one that stays is checked for a box.
TEST_F(Program, InteractiveUploadCanBeCancelled) {
  const std::string session =
      "unset QT_QPA_PLATFORM; cd " + Quote(scratch_.path()) +
      " || exit 1; unset SSL_CERT_FILE; export XDG_RUNTIME_DIR=" + Quote(scratch_.Path("run")) +
      " VELMONT_LOG_LEVEL=message VELMONT_LOG_FILE=log VL_BREAKPAD_UPLOAD_MINIDUMP_TO=" +
      Quote(server_.URL("/stall")) + " ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\"" +
      "; ./prog/velmontcrashreporter dumps 1 2>err >/dev/null & p=$!; " +
      Quote(ProgramDir() + "/crashclient") + " crash >client; " +
      "poll 120 shown 'Kaleidora Crash Reporter' || { kill $p; exit 3; }; id=$w; "
      "drawn() { import -window $id shot.png 2>/dev/null && [ $(identify -format %k shot.png) -gt 1 ]; }; "
      "poll 120 drawn; eval $(xdotool getwindowgeometry --shell $id); "
      "xdotool mousemove --window $id $((WIDTH / 4)) $((HEIGHT - 36)) click 1; "
      "poll 120 shown 'Uploading Crash Report' || { kill $p; exit 4; }; u=$w; "
      "poll 120 grep -q request requests; "
      "poll 60 focus $u || { kill $p; exit 8; }; xdotool key space; "
      "poll 120 gone 'Uploading Crash Report' || { kill $p; exit 5; }; "
      "gone 'Upload Failed' || { kill $p; exit 6; }; "
      "shown 'Kaleidora Crash Reporter' || exit 7; "
      "poll 60 focus $id && xdotool key Escape; "
      "poll 120 ended $p || { shown 'Upload Failed' && { kill $p; exit 6; }; kill $p; exit 9; }; "
      "wait $p";
  RunCommand("ln -s " + Quote(server_.RequestsFile()) + " " + Quote(scratch_.Path("requests")));
  EXPECT_EQ(UnderX(session), "0\n")
      << "3: no dialog, 4: no indicator, 5: it stayed, 6: an outcome box, 7: the dialog went, "
         "8: the indicator never had the focus, 9: Escape left the dialog open\n"
      << ReadWholeFile(scratch_.Path("err")) << Trace();
  const std::string log = ReadWholeFile(scratch_.Path("log"));
  EXPECT_NE(log.find("Minidump upload cancelled"), std::string::npos) << log;
  EXPECT_EQ(log.find("Minidump upload attempt #2:"), std::string::npos) << log;
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(Dumps().size(), 1u) << "the report is kept";
}

}  // namespace
