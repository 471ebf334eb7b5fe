/*
 * Turns sync items into a line of text and such lines back into items. Both ways use the same name
 * functions and the same table of type words, so a word that is printed is also the word that is
 * read. Reading is strict: an unknown word gives a null item, not a default. The printed text
 * lacks the path, which a line to be read must start with.
 */
#include "syncfileitemtext.h"

#include "tidel.h"

#include <QStringList>

namespace LNT::Test {

namespace {

// What itemFromText() compares names with; an instruction not listed here makes the line
// unreadable.
const tidel_instructions_e instructions[] = {
    TIDEL_INSTRUCTION_NONE, TIDEL_INSTRUCTION_EVAL, TIDEL_INSTRUCTION_REMOVE, TIDEL_INSTRUCTION_RENAME,
    TIDEL_INSTRUCTION_NEW, TIDEL_INSTRUCTION_CONFLICT, TIDEL_INSTRUCTION_IGNORE, TIDEL_INSTRUCTION_SYNC,
    TIDEL_INSTRUCTION_STAT_ERR, TIDEL_INSTRUCTION_ERROR, TIDEL_INSTRUCTION_TYPE_CHANGE,
    TIDEL_INSTRUCTION_UPDATE_METADATA, TIDEL_INSTRUCTION_EVAL_RENAME,
};

QString instructionName(int instruction)
{
    return QString::fromLatin1(tidel_instruction_str(static_cast<tidel_instructions_e>(instruction)))
        .remove(QStringLiteral("INSTRUCTION_"));
}

QString directionName(SyncFileItem::Direction direction)
{
    // A value other than Up and Down prints as "None".
    switch (direction) {
    case SyncFileItem::Up:
        return QStringLiteral("Up");
    case SyncFileItem::Down:
        return QStringLiteral("Down");
    default:
        return QStringLiteral("None");
    }
}

struct TypeWord
{
    ItemType type;
    const char *word;
};

const TypeWord typeWords[] = {
    { ItemTypeDirectory, "dir" },
    { ItemTypeVirtualFile, "placeholder" },
    { ItemTypeVirtualFileDownload, "hydrate" },
    { ItemTypeVirtualFileDehydration, "dehydrate" },
};

} // namespace

QString itemDescription(const SyncFileItem &item)
{
    QString text = instructionName(item._instruction) + QLatin1Char(' ') + directionName(item._direction);
    for (const TypeWord &typeWord : typeWords) {
        if (item._type == typeWord.type)
            text += QLatin1Char(' ') + QLatin1String(typeWord.word);
    }
    // The arrow and the target stay one word, as in "->D/b", because the reader splits at spaces.
    if (item._instruction == TIDEL_INSTRUCTION_RENAME)
        text += QStringLiteral(" ->") + item._renameTarget;
    return text;
}

SyncFileItemPtr itemFromText(const QString &line)
{
    // Neither a path nor a target can hold a space; several spaces in a row count as one.
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() < 3)
        return {};
    auto item = SyncFileItemPtr::create();
    item->_file = words.at(0);
    item->_originalFile = words.at(0);
    item->_type = ItemTypeFile;

    // Stands for "no match yet"; if it is still negative after the loop, the name was unknown.
    item->_instruction = -1;
    for (tidel_instructions_e instruction : instructions) {
        if (instructionName(instruction) == words.at(1))
            item->_instruction = instruction;
    }
    if (item->_instruction < 0)
        return {};

    static const SyncFileItem::Direction directions[] = { SyncFileItem::Up, SyncFileItem::Down, SyncFileItem::None };
    bool knownDirection = false;
    for (SyncFileItem::Direction direction : directions) {
        if (directionName(direction) == words.at(2)) {
            item->_direction = direction;
            knownDirection = true;
        }
    }
    if (!knownDirection)
        return {};

    for (qsizetype index = 3; index < words.size(); ++index) {
        const QString &word = words.at(index);
        // Cuts the two characters of the arrow: "->D/b" gives "D/b". The target is taken with
        // whatever instruction the line has.
        if (word.startsWith(QLatin1String("->"))) {
            item->_renameTarget = word.mid(2);
            continue;
        }
        bool knownType = false;
        for (const TypeWord &typeWord : typeWords) {
            if (word == QLatin1String(typeWord.word)) {
                // Replaces the plain file type set above; with two type words the later one wins.
                item->_type = typeWord.type;
                knownType = true;
            }
        }
        if (!knownType)
            return {};
    }
    return item;
}

} // namespace LNT::Test
