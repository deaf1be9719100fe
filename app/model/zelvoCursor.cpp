// Makes the n-th record current, by single steps in all-records mode or by skipping whole segments
// of a selection.
#define DB_SOURCE_UNIT "app\\zelvoCursor"

#include "zelvoCursor.h"

bool zelvoAnyCursor::seek(uint32_t n)
{
    if (allRecordsMode) {
        while (position < n) {
            if (!moveNext()) {
                return false;
            }
        }
        while (position > n) {
            if (!movePrev()) {
                return false;
            }
        }
        return currId != 0;
    }
    dbSelectionSegment* seg = selection.head;
    uint32_t rest = n;
    // With 1024 rows in the first segment, n = 1500 skips it and leaves rest = 476.
    while (seg != nullptr && seg->count <= rest) {
        rest -= seg->count;
        seg = seg->next;
    }
    selection.currSegment = seg;
    if (seg == nullptr) {
        return false;
    }
    selection.posInSegment = rest;
    currId = seg->rows[rest];
    position = n;
    return true;
}
