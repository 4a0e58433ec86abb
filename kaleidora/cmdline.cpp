// The program's own path and the splitting of a command-line text into words.
#include "cmdline.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "brevik/token.h"

extern "C" {

char *KaleidoraProgramPath(void)
{
    size_t size = 256;
    for (;;) {
        char *path = (char *)malloc(size);
        if (!path)
            return nullptr;
        ssize_t n = readlink("/proc/self/exe", path, size);
        if (n < 0) {
            free(path);
            return nullptr;
        }
        // A full buffer may hold a cut path and has no room for the terminator, so only a smaller
        // count is accepted.
        if ((size_t)n < size) {
            path[n] = 0;
            return path;
        }
        free(path);
        size *= 2;
    }
}

int32_t KaleidoraSplitCommandLine(char *text, KaleidoraWordFunc word, void *data)
{
    int32_t words = 0;
    char *p = text;
    while (p) {
        p = (char *)PullWhite(p);
        if (!*p)
            break;
        char *start, *end;
        if (*p == '"') {
            start = p + 1;
            end = strchr(start, '"');
            // Without a closing quote the word runs to the end of the text.
            if (!end)
                end = start + strlen(start);
        } else {
            start = p;
            end = (char *)PullNonWhite(p);
        }
        if (*start == '/')
            *start = '-';
        // The separator or closing quote is overwritten to end the word, and scanning resumes
        // after it: "a b"c gives the words a b and c. At the end of the text p stays on the
        // terminator, which stops the loop.
        if (*end) {
            *end = 0;
            p = end + 1;
        } else {
            p = end;
        }
        word(data, start);
        words++;
    }
    return words;
}
}
