// Prints the analytics session identifier of this process: the identifier
// tests start many of these at once.
#include <stdio.h>

#include "analytics/analyticsevent.h"

int main()
{
    printf("%s\n", Velmont::Analytics::sessionIdentifier.c_str());
    return 0;
}
