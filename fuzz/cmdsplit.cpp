/*
** Fuzzing harness: the splitting of a command-line text into words.  The
** input up to its first zero byte is the text.  Every word must lie inside
** the text, and the words must be those of a plain reading of the rule
** (words apart by spaces and tabs, a quoted word up to the next quote, a
** leading "/" read as "-").
*/
#include <string.h>

#include <string>
#include <vector>

#include "cmdline.h"
#include "fuzz.h"

namespace {

struct Split {
    const char *begin, *end;
    std::vector<const char *> words;
};

void Word(void *data, const char *word) { static_cast<Split *>(data)->words.push_back(word); }

std::vector<std::string> Reference(const std::string &t) {
  std::vector<std::string> words;
  size_t i = 0;
  for (;;) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t'))
      i++;
    if (i >= t.size())
      return words;
    std::string w;
    if (t[i] == '"') {
      size_t close = t.find('"', i + 1);
      if (close == std::string::npos)
        close = t.size();
      w = t.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t stop = t.find_first_of(" \t", i);
      if (stop == std::string::npos)
        stop = t.size();
      w = t.substr(i, stop - i);
      i = stop + 1;
    }
    if (!w.empty() && w[0] == '/')
      w[0] = '-';
    words.push_back(w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string original((const char *)data, strnlen((const char *)data, size));
  std::string text = original;
  Split split{text.data(), text.data() + text.size(), {}};
  int32_t n = KaleidoraSplitCommandLine(&text[0], Word, &split);
  if (n != (int32_t)split.words.size() || (size_t)n > original.size())
    FuzzFail("the word count is not the words handed out");
  for (const char *w : split.words)
    if (w < split.begin || w > split.end || w + strlen(w) > split.end)
      FuzzFail("a word lies outside the text");
  const std::vector<std::string> expected = Reference(original);
  if (expected.size() != split.words.size())
    FuzzFail("the words are not the text's words");
  for (size_t i = 0; i < expected.size(); i++)
    if (expected[i] != split.words[i])
      FuzzFail("a word differs from the text's word");
  return 0;
}
