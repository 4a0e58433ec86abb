// A plug-in module for the loader tests whose entry makes no object.
#include <brevik/xcom.h>

extern "C" __attribute__((visibility("default"))) XObject _IKxModule_Create(void)
{
    return nullptr;
}
