// The program's own path and the splitting of a command-line text into words.
#ifndef KALEIDORA_CMDLINE_H
#define KALEIDORA_CMDLINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
** KaleidoraProgramPath: the full path of the running program file
** (/proc/self/exe, however long), in a malloc'd text the caller frees; null
** when it cannot be read.  Arms nothing.
*/
char *KaleidoraProgramPath(void);

typedef void (*KaleidoraWordFunc)(void *data, const char *word);

/*
** KaleidoraSplitCommandLine: splits a command-line text, in place, into its
** words and hands each to word(data, w) in order.  Words are separated by
** spaces and tabs; a word that begins with a double quote runs to the next
** double quote (or the end) and may hold spaces; there is no escape.  A
** character right after a closing quote starts the next word.  A word whose
** first character (after an opening quote) is "/" has it turned into "-",
** the option mark of the command line.  A null text gives no word.  Returns
** the number of words.  Arms nothing and raises nothing itself.
*/
int32_t KaleidoraSplitCommandLine(char *text, KaleidoraWordFunc word, void *data);

#ifdef __cplusplus
}
#endif

#endif
