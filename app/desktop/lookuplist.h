// Drop-down lists whose entries are (text, object): the text a user picks and
// the oid of the record it stands for, kept as the entry's item data. Entry 0
// is always the entry without a record ("OTHER" in the main window, "ALL" in
// the search dialog).
#pragma once

#include "zelvoCursor.h"

#include <QComboBox>

inline void appendEntry(QComboBox* list, const QString& text, oid_t oid)
{
    list->addItem(text, QVariant::fromValue<quint32>(oid));
}

inline oid_t entryOid(const QComboBox* list, int index)
{
    return index < 0 ? 0 : list->itemData(index).value<quint32>();
}

// Fills `list` with `firstEntry` and then the name of every record of T's
// table in the order of the names, selected through `cursor` in the calling
// thread's transaction (which the caller ends). No entry is selected.
template <class T>
void fillLookupList(QComboBox* list, zelvoCursor<T>& cursor, const QString& firstEntry)
{
    list->clear();
    appendEntry(list, firstEntry, 0);
    if (cursor.select("order by name") > 0) {
        for (T* record = cursor.get(); record != nullptr; record = cursor.next()) {
            appendEntry(list, QString::fromUtf8(record->name), cursor.reference().getOid());
        }
    }
    list->setCurrentIndex(-1);
}
