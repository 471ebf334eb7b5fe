#pragma once

#include "theme.h"

namespace LNT {

/**
 * The maker's theme: the maker's addresses and fixed server, no delta
 * synchronisation and no user or group sharing. Theme::instance() creates it.
 */
class NIMBRASYNC_EXPORT CorvaneTheme : public Theme
{
    Q_OBJECT
public:
    CorvaneTheme();

    QString helpUrl() const override;
    QString conflictHelpUrl() const override;
    QString overrideServerUrl() const override;
    QString updateCheckUrl() const override;
    QString debugReporterUrl() const override;
    bool deltaSynchronizationAvailable() const override;
    bool wizardHideExternalStorageConfirmationCheckbox() const override;
    bool userGroupSharing() const override;
};

} // namespace LNT
