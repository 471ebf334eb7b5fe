/*
 * Fills one private item through chained setters that return the builder itself, then hands out
 * copies of it from build().
 */
#include "syncfileitembuilder.h"

namespace LNT::Test {

SyncFileItemBuilder::SyncFileItemBuilder(const QString &file)
{
    _item._file = file;
}

SyncFileItemBuilder &SyncFileItemBuilder::withOriginalFile()
{
    // The path is set only in the constructor, so this call can stand anywhere in the chain.
    _item._originalFile = _item._file;
    return *this;
}

SyncFileItemBuilder &SyncFileItemBuilder::type(ItemType type)
{
    _item._type = type;
    return *this;
}

SyncFileItemBuilder &SyncFileItemBuilder::instruction(int instruction)
{
    _item._instruction = instruction;
    return *this;
}

SyncFileItemBuilder &SyncFileItemBuilder::direction(SyncFileItem::Direction direction)
{
    _item._direction = direction;
    return *this;
}

SyncFileItemBuilder &SyncFileItemBuilder::status(SyncFileItem::Status status)
{
    _item._status = status;
    return *this;
}

SyncFileItemBuilder &SyncFileItemBuilder::renameTarget(const QString &target)
{
    _item._renameTarget = target;
    return *this;
}

SyncFileItemBuilder &SyncFileItemBuilder::errorString(const QString &error)
{
    _item._errorString = error;
    return *this;
}

SyncFileItemPtr SyncFileItemBuilder::build() const
{
    // Copies the item into a new shared object, so one builder can give several items and later
    // setters leave earlier ones alone.
    return SyncFileItemPtr::create(_item);
}

} // namespace LNT::Test
