/* The helper library of the scan test module beta: found through beta's RUNPATH. */
#include "scanmodule.h"

__attribute__((visibility("default"))) const char *ScanHelperText(void) { return SCANHELPER_TEXT; }
