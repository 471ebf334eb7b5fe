// The translation set-up: which language wins, which files it loads from which
// folder, what "ui_lang" goes through, and which translators end up installed.
// The translation files are made at build time (see CMakeLists.txt); each one
// translates "Hello" into its own file and folder name.

#include "commonutility.h"

#include <QCoreApplication>
#include <QDynamicPropertyChangeEvent>
#include <QPointer>
#include <QTranslator>
#include <QtTest>

using namespace LNT;

namespace {

// These are object names. currentTranslator() finds the translators by them among the direct
// children of qApp, so they must match what setupTranslations() assigns.
const char *const translatorNames[] = { "translator", "qtTranslator", "qtkeychainTranslator" };

// Gives back the source text "Hello" when no installed translator covers the context, so an
// expected "Hello" means untranslated.
QString hello(const char *context)
{
    return QCoreApplication::translate(context, "Hello");
}

/// The newest translator of that name (an earlier call's may await deletion).
QTranslator *currentTranslator(const char *name)
{
    // Children are listed in the order they were added, which makes the last match the newest.
    const auto translators = qApp->findChildren<QTranslator *>(QLatin1String(name), Qt::FindDirectChildrenOnly);
    return translators.isEmpty() ? nullptr : translators.last();
}

bool isInstalled(QTranslator *translator)
{
    // removeTranslator() returns true only for a translator that was installed, which answers the
    // question. Putting it back moves it to the front of the search order, so text lookups belong
    // before this check.
    if (!QCoreApplication::removeTranslator(translator))
        return false;
    QCoreApplication::installTranslator(translator);
    return true;
}

} // namespace

class TestCommonUtility : public QObject
{
    Q_OBJECT

public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The event arrives after the property has changed, so reading it here gives the new
        // value. Setting an equal value again sends no event and adds no entry.
        if (watched == qApp && event->type() == QEvent::DynamicPropertyChange
            && static_cast<QDynamicPropertyChangeEvent *>(event)->propertyName() == "ui_lang") {
            _uiLanguages << qApp->property("ui_lang").toString();
        }
        // False lets the event travel on to qApp, as this filter only listens.
        return false;
    }

private:
    QString _translationPath;
    QString _qtTranslationPath;
    QStringList _uiLanguages; ///< the values "ui_lang" took, in order

    void setup(const QStringList &languages)
    {
        CommonUtility::setupTranslations(qApp, languages, _translationPath, _qtTranslationPath);
    }

private slots:
    void initTestCase()
    {
        const QString binaryDir = qEnvironmentVariable("LANTERNA_TEST_BINARY_DIR");
        _translationPath = binaryDir + QStringLiteral("/translations");
        _qtTranslationPath = binaryDir + QStringLiteral("/qt");
        // A failure here, for instance with the environment variable unset, stops the run before
        // any test function.
        QVERIFY2(QFileInfo::exists(_translationPath + QStringLiteral("/client_de.qm")), "translation files missing");
        qApp->installEventFilter(this);
    }

    void cleanup()
    {
        // An invalid QVariant removes the property. Without that, a row choosing "de" right after
        // another that ended on "de" would cause no event and record nothing. The removal is
        // itself recorded by eventFilter(), so the list is cleared afterwards.
        qApp->setProperty("ui_lang", QVariant());
        _uiLanguages.clear();
    }

    void substLang_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        QTest::newRow("simplified Chinese") << "zh_Hans" << "zh_CN";
        QTest::newRow("traditional Chinese") << "zh_Hant" << "zh_TW";
        QTest::newRow("with a country, unmapped") << "zh_Hans_CN" << "zh_Hans_CN";
        QTest::newRow("compared with case") << "zh_hans" << "zh_hans";
        QTest::newRow("other language") << "de_CH" << "de_CH";
    }

    void substLang()
    {
        QFETCH(QString, language);
        QFETCH(QString, expected);
        // The qualifier is needed because the test slot of the same name hides the function inside
        // this class.
        QCOMPARE(LNT::substLang(language), expected);
    }

    void chooseLanguage_data()
    {
        QTest::addColumn<QStringList>("languages");
        QTest::addColumn<QStringList>("uiLanguages"); // the values "ui_lang" takes, in order
        QTest::addColumn<QString>("client");
        QTest::addColumn<QString>("qt");
        QTest::addColumn<QString>("qtkeychain");

        QTest::newRow("zh-Hans looks for zh_CN")
            << QStringList { "zh-Hans" } << QStringList { "zh_CN" } << "client_zh_CN in translations" << "Hello" << "Hello";
        QTest::newRow("zh-Hant looks for zh_TW")
            << QStringList { "zh-Hant" } << QStringList { "zh_TW" } << "client_zh_TW in translations" << "Hello" << "Hello";
        // Only the whole name is mapped, so zh_Hans_CN stays as it is, finds no client file and
        // leaves "ui_lang" at "C".
        QTest::newRow("zh-Hans-CN is not mapped")
            << QStringList { "zh-Hans-CN" } << QStringList { "C" } << "Hello" << "Hello" << "Hello";
        // Qt's: "qt_de" from the program's folder before "qtbase_de" from Qt's;
        // QtKeychain's: Qt's folder before the program's.
        QTest::newRow("fr-FR without a file, then de")
            << QStringList { "fr-FR", "de" } << QStringList { "C", "de" } << "client_de in translations"
            << "qt_de in translations" << "qtkeychain_de in qt";
        QTest::newRow("first language with a file wins")
            << QStringList { "de", "zh-Hans" } << QStringList { "de" } << "client_de in translations"
            << "qt_de in translations" << "qtkeychain_de in qt";
        // English needs no file of its own; the later German is not tried.
        QTest::newRow("en-US without a file")
            << QStringList { "en-US", "de" } << QStringList { "en_US" } << "Hello" << "Hello"
            << "qtkeychain_en in translations";
        QTest::newRow("no language") << QStringList {} << QStringList {} << "Hello" << "Hello" << "Hello";
    }

    void chooseLanguage()
    {
        QFETCH(QStringList, languages);
        QFETCH(QStringList, uiLanguages);

        setup(languages);

        QCOMPARE(_uiLanguages, uiLanguages);
        // Tells a property that was never set, as with an empty language list, from one holding
        // some value.
        QCOMPARE(qApp->property("ui_lang").isValid(), !uiLanguages.isEmpty());
        QTEST(hello("client"), "client");
        QTEST(hello("qt"), "qt");
        QTEST(hello("qtkeychain"), "qtkeychain");
        // Only translators that hold something are installed.
        for (const char *name : translatorNames) {
            QTranslator *translator = currentTranslator(name);
            QVERIFY2(translator, name);
            // Checks both directions: a loaded translator must be installed, and an empty one must
            // not be.
            QVERIFY2(isInstalled(translator) == !translator->isEmpty(), name);
        }
    }

    void secondCallReplacesTheFirst()
    {
        setup({ QStringLiteral("de") });
        QCOMPARE(hello("client"), QStringLiteral("client_de in translations"));
        // QPointer turns null when its object is destroyed, so the deletion can be awaited without
        // touching a dangling pointer. The pointers are taken before the second call, after which
        // currentTranslator() would find the newer objects.
        QList<QPointer<QTranslator>> first;
        for (const char *name : translatorNames)
            first << currentTranslator(name);

        // Only the client has a zh_TW file, so a German translator left installed would show up in
        // the "qt" or "qtkeychain" text below.
        setup({ QStringLiteral("zh-Hant") });

        QCOMPARE(hello("client"), QStringLiteral("client_zh_TW in translations"));
        QCOMPARE(hello("qt"), QStringLiteral("Hello"));
        QCOMPARE(hello("qtkeychain"), QStringLiteral("Hello"));
        for (const auto &translator : first)
            QTRY_VERIFY(translator.isNull());
        // The wait above runs the event loop, which lets deferred deletions happen. What remains
        // is one translator for each name, with none left over from earlier tests either.
        QCOMPARE(qApp->findChildren<QTranslator *>().size(), 3);
    }
};

// Creates a QCoreApplication, which provides qApp without needing a display.
QTEST_GUILESS_MAIN(TestCommonUtility)
#include "testcommonutility.moc"
