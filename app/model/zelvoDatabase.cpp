#include "zelvoDatabase.h"

void zelvoDatabase::reportError(int code, const char* msg, int arg)
{
    if (code == dbErrOpen) {
        lastOpenFailure = msg != nullptr ? msg : "";
    }
    dbDatabase::reportError(code, msg, arg);
}
