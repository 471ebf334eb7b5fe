/*
 * Feeds JSON literals to Capabilities and checks what its accessors answer for missing keys, for
 * values of an unexpected type and for values that are set. Each literal passes through fromJson
 * into the QVariantMap the constructor takes. A slot with a matching _data slot runs once per row,
 * and for the two overridable settings the rows are picked from the environment variable of the
 * running process. The other tests put several keys into one object, so that they also show
 * whether one section disturbs another.
 */
#include "capabilities.h"

#include <QJsonDocument>
#include <QtTest>

using namespace LNT;

namespace {
// What the server sends, as Qt's JSON conversion hands it over.
QVariantMap fromJson(const char *json)
{
    // Text that does not parse gives a null document and from there an empty map, as does a
    // top-level array. A typing slip in a literal therefore looks like a server that sent nothing,
    // not like an error.
    return QJsonDocument::fromJson(json).toVariant().toMap();
}
} // namespace

// Runs once per environment (see CMakeLists.txt): the overrides are read once per
// process, so each variant only checks the rows that match its own environment.
class TestCapabilities : public QObject
{
    Q_OBJECT

private slots:
    void emptyMapGivesAbsentAnswers()
    {
        // A non-empty override could switch a setting on although the map is empty, so the absent
        // answers can only be checked without either. Unset and empty variables both count as
        // empty here.
        if (!qEnvironmentVariableIsEmpty("LANTERNA_CHUNKING_NG") || !qEnvironmentVariableIsEmpty("LANTERNA_UPLOAD_CONFLICT_FILES"))
            QSKIP("needs both overrides unset");
        const Capabilities capabilities({});
        QVERIFY(!capabilities.isValid());
        // The sharing API and public links are the two settings that count as on when the server
        // says nothing. The checks below expect off, 0 or empty.
        QVERIFY(capabilities.shareAPI());
        QVERIFY(capabilities.sharePublicLink());
        QVERIFY(!capabilities.sharePublicLinkAllowUpload());
        QVERIFY(!capabilities.shareResharing());
        QVERIFY(!capabilities.notificationsAvailable());
        QVERIFY(!capabilities.chunkingNg());
        QVERIFY(!capabilities.uploadConflictFiles());
        QCOMPARE(capabilities.sharePublicLinkDefaultExpireDateDays(), 0);
        QVERIFY(capabilities.uploadChecksumType().isEmpty());
        QVERIFY(capabilities.httpErrorCodesThatResetFailingChunkedUploads().isEmpty());
        QVERIFY(capabilities.zsyncSupportedVersion().isEmpty());
        QVERIFY(capabilities.blacklistedFiles().isEmpty());
    }

    void chunkingNg_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("expected");
        // qgetenv returns an empty array for an unset variable, so unset and empty both fall
        // through to the server rows at the end.
        const QByteArray environment = qgetenv("LANTERNA_CHUNKING_NG");
        if (environment == "0") {
            QTest::newRow("override off beats 1.0") << QByteArray(R"({"dav":{"chunking":"1.0"}})") << false;
            return;
        }
        if (environment == "1") {
            // The empty map makes sure that the true can only come from the override.
            QTest::newRow("override on beats absent") << QByteArray("{}") << true;
            return;
        }
        // Unset or any other text ("yes"): the server decides, comparing texts byte by byte.
        QTest::newRow("1") << QByteArray(R"({"dav":{"chunking":"1"}})") << false;
        // As text, "1" is a mere prefix of "1.0" and sorts before it, so the row above expects
        // false, while "1.0" itself is the lowest text that passes.
        QTest::newRow("1.0") << QByteArray(R"({"dav":{"chunking":"1.0"}})") << true;
        QTest::newRow("1.1") << QByteArray(R"({"dav":{"chunking":"1.1"}})") << true;
        // The texts first differ at the second character, where '0' (0x30) is greater than '.'
        // (0x2E), so "10.0" sorts after "1.0" in a byte comparison too.
        QTest::newRow("10.0") << QByteArray(R"({"dav":{"chunking":"10.0"}})") << true;
        QTest::newRow("0.9") << QByteArray(R"({"dav":{"chunking":"0.9"}})") << false;
        QTest::newRow("empty") << QByteArray(R"({"dav":{"chunking":""}})") << false;
        // A string converts to an empty map, so the lookup of "chunking" inside it finds nothing.
        QTest::newRow("dav as string") << QByteArray(R"({"dav":"1.0"})") << false;
    }
    void chunkingNg()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, expected);
        QCOMPARE(Capabilities(fromJson(json)).chunkingNg(), expected);
    }

    void uploadConflictFiles_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("expected");
        const QByteArray environment = qgetenv("LANTERNA_UPLOAD_CONFLICT_FILES");
        if (environment.isEmpty()) {
            QTest::newRow("server true") << QByteArray(R"({"uploadConflictFiles":true})") << true;
            QTest::newRow("server absent") << QByteArray("{}") << false;
        } else if (environment == "0" || environment == "abc") {
            // "abc" is set although it is no number, so it overrides the server just as "0" does,
            // and the true in the JSON must not come through.
            QTest::newRow("override false beats server") << QByteArray(R"({"uploadConflictFiles":true})") << false;
        } else if (environment == "0x10") {
            // 0x10 is 16 when the prefix is understood. A purely decimal reading would fail and
            // give 0, which would turn this answer to false. The empty map keeps the server out of
            // it.
            QTest::newRow("hexadecimal override true") << QByteArray("{}") << true;
        }
    }
    void uploadConflictFiles()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, expected);
        QCOMPARE(Capabilities(fromJson(json)).uploadConflictFiles(), expected);
    }

    void davAsStringGivesAbsentAnswers()
    {
        // "files" stands beside the unusable "dav" to show that one bad section neither makes the
        // whole object invalid nor hides its neighbours.
        const Capabilities capabilities(fromJson(R"({"dav":"chunking","files":{"versioning":true}})"));
        QVERIFY(capabilities.isValid());
        QVERIFY(!capabilities.chunkingParallelUploadDisabled());
        QVERIFY(capabilities.httpErrorCodesThatResetFailingChunkedUploads().isEmpty());
        QVERIFY(capabilities.invalidFilenameRegex().isEmpty());
        QVERIFY(capabilities.zsyncSupportedVersion().isEmpty());
        QVERIFY(capabilities.versioningEnabled());
    }

    void values()
    {
        // Inside the raw string the two backslashes are a JSON escape for one, so the regular
        // expression that arrives is [\:], the same text the C++ literal in the check below spells
        // with its own escape.
        const Capabilities capabilities(fromJson(R"({
            "files_sharing": {"api_enabled": false, "resharing": true,
                              "public": {"enabled": true, "upload": true, "expire_date": {"enabled": true, "days": 7}}},
            "dav": {"httpErrorCodesThatResetFailingChunkedUploads": [500, "412", "x"],
                    "invalidFilenameRegex": "[\\:]", "zsync": "1.0", "chunkingParallelUploadDisabled": true},
            "notifications": {"ocs-endpoints": null},
            "files": {"blacklisted_files": [".htaccess"], "privateLinks": true}
        })"));
        QVERIFY(!capabilities.shareAPI());
        QVERIFY(!capabilities.sharePublicLink()); // the API switch wins over "enabled"
        // Switching the API off affects sharePublicLink alone among the public link answers
        // checked here; upload and expiry still report what their own keys say.
        QVERIFY(capabilities.sharePublicLinkAllowUpload());
        QVERIFY(capabilities.sharePublicLinkDefaultExpire());
        QCOMPARE(capabilities.sharePublicLinkDefaultExpireDateDays(), 7);
        QVERIFY(capabilities.shareResharing());
        // The presence of "ocs-endpoints" is what counts: its value is null and the answer is
        // still true.
        QVERIFY(capabilities.notificationsAvailable());
        // The text "412" converts to a number, and "x" becomes 0 instead of being dropped, so the
        // list keeps its length.
        QCOMPARE(capabilities.httpErrorCodesThatResetFailingChunkedUploads(), QList<int>({ 500, 412, 0 }));
        QCOMPARE(capabilities.invalidFilenameRegex(), QStringLiteral("[\\:]"));
        QCOMPARE(capabilities.zsyncSupportedVersion(), QStringLiteral("1.0"));
        QVERIFY(capabilities.chunkingParallelUploadDisabled());
        QCOMPARE(capabilities.blacklistedFiles(), QStringList({ QStringLiteral(".htaccess") }));
        QVERIFY(capabilities.privateLinkPropertyAvailable());
        QVERIFY(!capabilities.privateLinkDetailsParamAvailable());
    }

    // Every key path once with a value other than its absent answer, so that a
    // misspelt key shows up as the absent answer.
    void everyKeyPath()
    {
        const Capabilities capabilities(fromJson(R"({
            "files_sharing": {"public": {"enabled": true, "supports_upload_only": true, "multiple": true,
                                         "password": {"enforced": true},
                                         "expire_date": {"enforced": true, "days": "30"}}},
            "checksums": {"supportedTypes": ["SHA1", "MD5"], "preferredUploadType": "Adler32"},
            "files": {"privateLinksDetailsParam": true, "versioning": true},
            "notifications": "unexpected"
        })"));
        // "api_enabled" is left out of this object, so the true comes from the absent answer, and
        // with it "enabled" can take effect for public links.
        QVERIFY(capabilities.shareAPI());
        QVERIFY(capabilities.sharePublicLink());
        QVERIFY(!capabilities.sharePublicLinkAllowUpload());
        QVERIFY(capabilities.sharePublicLinkSupportsUploadOnly());
        QVERIFY(capabilities.sharePublicLinkMultiple());
        QVERIFY(capabilities.sharePublicLinkEnforcePassword());
        QVERIFY(capabilities.sharePublicLinkEnforceExpireDate());
        // "expire_date" holds "enforced" and "days" but no "enabled". The three are read
        // independently, so enforcement is on while the default expiry is off.
        QVERIFY(!capabilities.sharePublicLinkDefaultExpire());
        // The server may send the number of days as text; "30" is converted to 30.
        QCOMPARE(capabilities.sharePublicLinkDefaultExpireDateDays(), 30);
        QCOMPARE(capabilities.supportedChecksumTypes(), QList<QByteArray>({ "SHA1", "MD5" }));
        QCOMPARE(capabilities.preferredUploadChecksumType(), QByteArray("Adler32"));
        // Adler32 is not among the supported types listed, yet it is used: the preferred type is
        // taken without a look at that list.
        QCOMPARE(capabilities.uploadChecksumType(), QByteArray("Adler32"));
        QVERIFY(capabilities.privateLinkDetailsParamAvailable());
        // One private link key is set without the other. The test values() has the opposite
        // combination, so mixing the two keys up would fail in both places.
        QVERIFY(!capabilities.privateLinkPropertyAvailable());
        QVERIFY(capabilities.versioningEnabled());
        // "notifications" that is not an object has no "ocs-endpoints".
        QVERIFY(!capabilities.notificationsAvailable());

        // A "public" that is not an object still switches public links to its "enabled", absent here.
        QVERIFY(!Capabilities(fromJson(R"({"files_sharing": {"public": true}})")).sharePublicLink());
    }

    void uploadChecksumType_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("preferred") << QByteArray(R"({"checksums":{"preferredUploadType":"SHA1","supportedTypes":["MD5","Adler32"]}})") << QByteArray("SHA1");
        // Without a preferred type the first entry of the list is taken, so the order in which the
        // server lists the types matters.
        QTest::newRow("first supported") << QByteArray(R"({"checksums":{"supportedTypes":["MD5","Adler32"]}})") << QByteArray("MD5");
        QTest::newRow("neither") << QByteArray(R"({"checksums":{}})") << QByteArray();
    }
    void uploadChecksumType()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, expected);
        QCOMPARE(Capabilities(fromJson(json)).uploadChecksumType(), expected);
    }
};

// No test needs a window, so a QCoreApplication is enough. The moc file is included because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCapabilities)
#include "testcapabilities.moc"
