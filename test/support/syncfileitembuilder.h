#pragma once

#include "syncfileitem.h"

#include <QString>

namespace LNT::Test {

/// Builds the `SyncFileItem` a test hands to the engine, the propagator or a
/// tracker: only what the test names is set, every other member keeps its
/// default, as an item fresh from discovery would before it is filled in.
///
///     SyncFileItemPtr item = SyncFileItemBuilder(QStringLiteral("a.txt"))
///                                .instruction(TIDEL_INSTRUCTION_NEW)
///                                .direction(SyncFileItem::Up)
///                                .build();
class SyncFileItemBuilder
{
public:
    /// An item at `file`; its `_originalFile` stays empty until withOriginalFile().
    explicit SyncFileItemBuilder(const QString &file);

    /// Sets `_originalFile` to the file, as discovery does for an item it found.
    SyncFileItemBuilder &withOriginalFile();
    SyncFileItemBuilder &type(ItemType type);
    SyncFileItemBuilder &instruction(int instruction);
    SyncFileItemBuilder &direction(SyncFileItem::Direction direction);
    SyncFileItemBuilder &status(SyncFileItem::Status status);
    SyncFileItemBuilder &renameTarget(const QString &target);
    SyncFileItemBuilder &errorString(const QString &error);

    SyncFileItemPtr build() const;

private:
    SyncFileItem _item;
};

} // namespace LNT::Test
