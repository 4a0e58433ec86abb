// A shared library for the loader tests that exports no module entry.
extern "C" __attribute__((visibility("default"))) int NotAModuleEntry(void)
{
    return 1;
}
