#pragma once

#include <QString>
#include <QStringList>

class QCoreApplication;

namespace LNT {

/// Chooses the user-interface language of a program and installs the matching
/// translators for the program's own texts ("client_<language>"), Qt's texts
/// and QtKeychain's texts. Called once at start; a second call replaces the
/// translators of the first.
///
/// The application's dynamic property "ui_lang" names the language in use, or
/// "C" when no language of the list had a translation.
class CommonUtility
{
public:
    /// Tries `enforcedLocale` (when not empty) and then the system's preferred
    /// user-interface languages, with the program's translations from
    /// applicationTrPath() and Qt's from Qt's own translations folder.
    static void setupTranslations(QCoreApplication *application, const QString &enforcedLocale);

    /// The same with every input given: the languages in order of preference
    /// (as the locale spells them, "de-CH"), the folder of the program's
    /// translation files and Qt's translations folder.
    static void setupTranslations(QCoreApplication *application, const QStringList &uiLanguages,
        const QString &translationPath, const QString &qtTranslationPath);
};

/// The folder of the program's translation files: the build tree's when the
/// program runs from it (with a warning), else the installed folder
/// "../share/Nimbra/translations" beside the program's own folder.
QString applicationTrPath();

/// The language name to look for: "zh_CN" for exactly "zh_Hans", "zh_TW" for
/// exactly "zh_Hant", otherwise `language` unchanged.
QString substLang(const QString &language);

} // namespace LNT
