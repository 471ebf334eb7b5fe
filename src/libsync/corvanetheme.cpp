/*
 * Answers the theme's questions with constants: the addresses come from compile-time macros and
 * the switches are fixed, so changing one takes a rebuild.
 */
#include "corvanetheme.h"

#include "nimbrabranding.h"

namespace LNT {

CorvaneTheme::CorvaneTheme() = default;

QString CorvaneTheme::helpUrl() const
{
    // QStringLiteral accepts only a string literal, so the macro must expand to one.
    return QStringLiteral(NIMBRA_MAKER_HELP_URL);
}

QString CorvaneTheme::conflictHelpUrl() const
{
    return QString();
}

QString CorvaneTheme::overrideServerUrl() const
{
    return QStringLiteral(NIMBRA_MAKER_SERVER_URL);
}

QString CorvaneTheme::updateCheckUrl() const
{
    return QStringLiteral(NIMBRA_MAKER_UPDATE_URL);
}

QString CorvaneTheme::debugReporterUrl() const
{
    return QStringLiteral(NIMBRA_MAKER_DEBUG_REPORTER_URL);
}

bool CorvaneTheme::deltaSynchronizationAvailable() const
{
    return false;
}

bool CorvaneTheme::wizardHideExternalStorageConfirmationCheckbox() const
{
    return true;
}

bool CorvaneTheme::userGroupSharing() const
{
    return false;
}

} // namespace LNT
