/*
 * Looks up bundle values among the application object's properties.
 */
#include "hostbundle.h"

#include <QCoreApplication>

namespace NMB::Platform {

QVariant infoDictionaryValue(const char *key)
{
    const auto *application = QCoreApplication::instance();
    return application ? application->property(key) : QVariant();
}

} // namespace NMB::Platform
