/*
 * Remembers an open failure's text before the engine reports the error.
 */
#include "zelvoDatabase.h"

void zelvoDatabase::handleError(int code, const char* msg, int arg)
{
    if (code == dbErrOpen) {
        lastOpenFailure = msg != nullptr ? msg : "";
    }
    dbDatabase::handleError(code, msg, arg);
}
