/*
 * Chooses the interface language and installs the translators for it. The short overload gathers
 * the wanted languages and the folders; the long one renews three translators, walks the languages
 * in order of preference and stops at the first it accepts, which it also records in a property of
 * the application. The translators stay in static pointers between calls, so a further call
 * replaces them instead of adding to them.
 */
#include "commonutility.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QPointer>
#include <QTranslator>

namespace LNT {

Q_LOGGING_CATEGORY(lcCommonUtility, "libcommon.commonutility", QtInfoMsg)

namespace {

    const char uiLanguageProperty[] = "ui_lang";

    /// Removes the translator of an earlier call from the application and puts a
    /// new, empty one in its place.
    void renewTranslator(QPointer<QTranslator> &translator, QCoreApplication *application, const char *name)
    {
        if (translator) {
            // Taken out at once, because deleteLater() only acts once control is back in the event
            // loop, and until then the old texts would still be looked up.
            QCoreApplication::removeTranslator(translator);
            translator->deleteLater();
        }
        translator = new QTranslator(application);
        translator->setObjectName(QLatin1String(name));
    }

    /// Loads the first of the candidates (file name, folder) that succeeds.
    void loadFirst(QTranslator *translator, const QList<QPair<QString, QString>> &candidates)
    {
        for (const auto &candidate : candidates) {
            if (translator->load(candidate.first, candidate.second))
                return;
        }
    }

} // namespace

void CommonUtility::setupTranslations(QCoreApplication *application, const QString &enforcedLocale)
{
    QStringList uiLanguages = QLocale::system().uiLanguages();
    // Put in front, so that it is tried first and the system's languages remain as fallbacks.
    if (!enforcedLocale.isEmpty())
        uiLanguages.prepend(enforcedLocale);
    setupTranslations(application, uiLanguages, applicationTrPath(), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

void CommonUtility::setupTranslations(QCoreApplication *application, const QStringList &uiLanguages,
    const QString &translationPath, const QString &qtTranslationPath)
{
    // Static, so that a later call can take back what an earlier one installed;
    // guarded, as the application deletes them with itself.
    static QPointer<QTranslator> translator;
    static QPointer<QTranslator> qtTranslator;
    static QPointer<QTranslator> qtkeychainTranslator;

    renewTranslator(translator, application, "translator");
    renewTranslator(qtTranslator, application, "qtTranslator");
    renewTranslator(qtkeychainTranslator, application, "qtkeychainTranslator");

    for (QString language : uiLanguages) {
        // File names use underscores: "zh-Hans" becomes "zh_Hans" and then "zh_CN". For "de_AT",
        // QTranslator::load also tries the shorter "client_de".
        language = substLang(language.replace(QLatin1Char('-'), QLatin1Char('_')));
        qCDebug(lcCommonUtility).noquote() << "Translation path" << translationPath;

        // English is accepted even without a file, as the source texts are English; otherwise the
        // list "en", "de" would end in German.
        if (!translator->load(QStringLiteral("client_") + language, translationPath)
            && !language.startsWith(QLatin1String("en"))) {
            // Stands in until a language further down the list is accepted and overwrites it.
            if (!application->property(uiLanguageProperty).isValid())
                application->setProperty(uiLanguageProperty, QStringLiteral("C"));
            continue;
        }

        qCInfo(lcCommonUtility).noquote() << "Using" << language << "translation";
        application->setProperty(uiLanguageProperty, language);

        const QString qtName = QStringLiteral("qt_") + language;
        const QString qtbaseName = QStringLiteral("qtbase_") + language;
        loadFirst(qtTranslator, { { qtName, qtTranslationPath }, { qtName, translationPath },
                                    { qtbaseName, qtTranslationPath }, { qtbaseName, translationPath } });
        const QString qtkeychainName = QStringLiteral("qtkeychain_") + language;
        loadFirst(qtkeychainTranslator, { { qtkeychainName, qtTranslationPath }, { qtkeychainName, translationPath } });

        for (QTranslator *candidate : { translator.data(), qtTranslator.data(), qtkeychainTranslator.data() }) {
            // A translator for which no file was found is still empty and is left out.
            if (!candidate->isEmpty())
                QCoreApplication::installTranslator(candidate);
        }
        return;
    }
}

QString applicationTrPath()
{
    // Four folders up from the program: from /w/a/b/c/d this gives /w/src/gui/.
    const QString buildLocation = QCoreApplication::applicationDirPath() + QLatin1String("/../../../../src/gui/");
    if (QDir(buildLocation).exists()) {
        qCWarning(lcCommonUtility) << "Running from build location! Translations may be incomplete!";
        return buildLocation;
    }
    return QCoreApplication::applicationDirPath() + QLatin1String("/../share/Nimbra/translations");
}

QString substLang(const QString &language)
{
    if (language == QLatin1String("zh_Hans"))
        return QStringLiteral("zh_CN");
    if (language == QLatin1String("zh_Hant"))
        return QStringLiteral("zh_TW");
    return language;
}

} // namespace LNT
