/*
 * Passes names through the NMB conversions, with null in giving null out.
 */
#include "c_utf8.h"

#include "platform.h"
#include "tidel_misc.h"

QByteArray c_utf8_from_locale(const char *name)
{
    if (!name)
        return QByteArray();
    return NMB::fileNameFromFileSystem(QByteArray(name));
}

char *c_utf8_string_to_locale(const char *str)
{
    if (!str)
        return nullptr;
    // The converted array dies with this statement, hence the copy.
    return c_strdup(NMB::fileNameToFileSystem(QByteArray(str)).constData());
}

char *c_utf8_path_to_locale(const char *path)
{
    return c_utf8_string_to_locale(path);
}
