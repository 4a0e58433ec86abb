/*
 * Makes keys for encrypted databases and reads the databases back through outside programs, so
 * that tests do not rely on the code under test to check itself. The readers build a shell
 * command, run it through RunCommand and return its text. Scripts go through a scratch file that
 * lives until the command has finished.
 */
#include "analyticssupport.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "testfiles.h"

namespace {

// A private scratch folder holding one script; removed with the object.
class ScriptFile {
 public:
  explicit ScriptFile(const std::string &text) : dir_("script") { WriteWholeFile(path(), text); }
  std::string path() const { return dir_.Path("script"); }

 private:
  ScratchDir dir_;
};

// Single quotes keep the shell from splitting or expanding a path; the text itself must hold no
// single quote.
std::string Quoted(const std::string &text) { return "'" + text + "'"; }

}  // namespace

std::string NewDatabaseKey() {
  std::string key = RunCommand("openssl rand -base64 32");
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  // Base64 turns 32 bytes into 11 groups of 4 characters, hence 44 once the line end is gone.
  EXPECT_EQ(key.size(), 44u) << key;
  return key;
}

void WriteKeyFile(const std::string &path, const std::string &key) { WriteWholeFile(path, key); }

std::string SqlCipher(const std::string &db, const std::string &key, const std::string &sql) {
  ScriptFile script("PRAGMA key='" + key + "';\n" + sql + "\n");
  return RunCommand("/usr/bin/sqlcipher -batch -list " + Quoted(db) + " < " + Quoted(script.path()));
}

std::string SqlCipherWithStatus(const std::string &db, const std::string &key, const std::string &sql) {
  ScriptFile script("PRAGMA key='" + key + "';\n" + sql + "\n");
  // The closing echo makes the shell itself succeed, so a failing tool shows up in the text,
  // together with its error output.
  return RunCommand("/usr/bin/sqlcipher -batch -list " + Quoted(db) + " < " + Quoted(script.path()) +
                    " 2>&1; echo exit=$?");
}

std::string PythonSqliteVerdict(const std::string &db) {
  ScriptFile script(
      "import sqlite3, sys\n"
      "try:\n"
      "    sqlite3.connect(sys.argv[1]).execute('select count(*) from sqlite_master').fetchall()\n"
      "    print('read')\n"
      "except sqlite3.DatabaseError as e:\n"
      "    print('refused:', e)\n");
  std::string out = RunCommand("/usr/bin/python3 " + Quoted(script.path()) + " " + Quoted(db));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string DecryptFirstPage(const std::string &db, const std::string &key) {
  std::string out = RunCommand("/usr/bin/python3 " + Quoted(SourcePath("brevik/tests/oracles/sqlcipher_page1.py")) +
                               " " + Quoted(db) + " " + Quoted(key));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> TextLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line feed adds no empty line, but empty lines inside are kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int FileMode(const std::string &path) {
  struct stat st;
  // The mask drops the file type and keeps the set-id and sticky bits: 0100600 becomes 0600.
  return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}
