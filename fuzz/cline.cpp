/*
** Fuzzing harness: the command-line store and its option tables.  The input
** is the program's words, separated by zero bytes (the module path comes
** first, as the program stores it).  The words are stored and classified,
** the built-in options applied, then a table of the program's own kind
** (options with and without values, names up to the 32 characters matched);
** every word must end up as an option or a data word.
**
** A "-dblog:" word names the debug log file; the harness points every such
** word at one file in its scratch folder, so no input writes elsewhere.
** The debug settings the words change are put back after each input.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/cline.h>
#include <brevik/db.h>
#include <brevik/dstring.h>

#include "fuzz.h"

namespace {

int gCalls;

void Handler(int32_t data, const char *value) {
  gCalls++;
  if (value && strlen(value) > 0x100000)
    FuzzFail("an option value runs past its word");
}

const CLineOption kOptions[] = {
    {":config", 1, Handler},
    {":path", 2, Handler},
    {"verbose", 3, Handler},
    {"abcdefghijklmnopqrstuvwxyzabcdefgh", 4, Handler},
    {":x", 5, nullptr},
    {nullptr, 0, nullptr},
};

/* True for a word that the option name (lower case) takes, as the store matches it. */
bool OptionIs(const char *word, const char *name) {
  if (word[0] != '-')
    return false;
  size_t i = 0;
  for (; name[i]; i++)
    if ((word[1 + i] | 0x20) != name[i])
      return false;
  return word[1 + i] == 0 || word[1 + i] == ':';
}

char gLogWord[600];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  snprintf(gLogWord, sizeof gLogWord, "-dblog:%s/harness.log", FuzzScratchFolder());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  /* Words: the module path, then the input split at its zero bytes. */
  int n = 0;
  const char **words = FuzzWords(data, size, &n);
  for (int i = 1; i < n; i++)
    if (OptionIs(words[i], "dblog"))
      words[i] = gLogWord;

  gCalls = 0;
  CLineStripArgs(n, words);
  CLineParseOptions(kOptions);
  CLineParseOptions(kOptions); /* consumed words are not offered again */
  CLineValidate();
  Ord *full = CLineFullArguments(), *dataWords = CLineDataArguments();
  if ((int)full->count != n)
    FuzzFail("the store lost or made words");
  for (int i = 0; i < n; i++)
    if (strcmp((const char *)full->elements[i], words[i]) != 0)
      FuzzFail("a stored word differs from the word given");
  uint32_t options = 0;
  for (int i = 1; i < n; i++)
    options += words[i][0] == '-';
  if (dataWords->count + options != (uint32_t)n - 1)
    FuzzFail("a word is neither an option nor a data word");

  /* The debug settings go back to quiet, the log file closed. */
  DBlogFile(NULL);
  DBenable(DB_QUIET);
  for (int i = 1; i < n; i++)
    if (OptionIs(words[i], "dbon") && strchr(words[i], ':'))
      DBselect(strchr(words[i], ':') + 1, DB_OFF);
  CkptEnd();
  return 0;
}
