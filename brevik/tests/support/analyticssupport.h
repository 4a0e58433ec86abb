// Test support for the analytics' session databases: pass phrases and key
// files, and outside readers of the databases (the sqlcipher command-line
// tool, Python's sqlite3, an independent decryption of the first page).
#ifndef BREVIK_TESTS_ANALYTICSSUPPORT_H
#define BREVIK_TESTS_ANALYTICSSUPPORT_H

#include <string>
#include <vector>

// A fresh pass phrase: 32 random bytes in Base64 (openssl rand).
std::string NewDatabaseKey();
// Writes the pass phrase to path, as the key file holds it.
void WriteKeyFile(const std::string &path, const std::string &key);

// The output of sql run on the database by the sqlcipher tool (list mode,
// "|" between columns), the pass phrase given on its standard input.  A
// tool that fails is a test failure.
std::string SqlCipher(const std::string &db, const std::string &key, const std::string &sql);
// The same, with the tool's exit status appended as a last line "exit=<n>";
// failures are not test failures.
std::string SqlCipherWithStatus(const std::string &db, const std::string &key, const std::string &sql);

// "refused: <message>" when Python's sqlite3 cannot read the file's
// schema, else "read".
std::string PythonSqliteVerdict(const std::string &db);

// The first page decrypted independently: "hmac-ok <hex>" or "hmac-bad <hex>".
std::string DecryptFirstPage(const std::string &db, const std::string &key);

// The lines of a text, without their line feeds.
std::vector<std::string> TextLines(const std::string &text);

// The permission bits of path (-1 when it cannot be read).
int FileMode(const std::string &path);

#endif
