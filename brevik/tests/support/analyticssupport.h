// Test support for the analytics' session databases: pass phrases and key
// files, and outside readers of the databases (the sqlcipher command-line
// tool, Python's sqlite3, an independent decryption of the first page).
#ifndef BREVIK_TESTS_ANALYTICSSUPPORT_H
#define BREVIK_TESTS_ANALYTICSSUPPORT_H

#include <cpuid.h>
#include <string.h>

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

// The processor's brand string as the compiler's own CPUID intrinsics read
// it, without the padding spaces ("" when the processor has none).  Under a
// hypervisor this can differ from the kernel's "model name" (seen: the
// kernel names a virtual processor "AMD EPYC" while CPUID answers "Oxide
// Virtual Turin-like Processor"), so the processor facts are compared with
// this reading.
inline std::string ProcessorBrandString() {
  unsigned int top = __get_cpuid_max(0x80000000u, nullptr);
  if (top < 0x80000004u)
    return "";
  unsigned int words[12];
  for (unsigned int i = 0; i < 3; i++)
    __get_cpuid(0x80000002u + i, &words[4 * i], &words[4 * i + 1], &words[4 * i + 2], &words[4 * i + 3]);
  char text[49];
  memcpy(text, words, 48);
  text[48] = 0;
  std::string s(text);
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b + 1 - a);
}

#endif
