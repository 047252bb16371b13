// The wire pieces of a firmware update: the decoded-JSON text form, masking a secret member,
// and the streamed multipart body.

#include "net/json_text.h"
#include "net/multipart_body.h"

#include <QTemporaryDir>
#include <QtTest>

class TestUpdateWire : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void textForm_data();
    void textForm();
    void decodedValueForm();
    void doubles_data();
    void doubles();
    void maskMember_data();
    void maskMember();
    void multipartLayout();
    void multipartReadsInPiecesAndSeeks();
    void multipartMissingFile();
    void boundaries();
};

void TestUpdateWire::textForm_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("text");

    QTest::newRow("object") << u"{\"ok\":true}"_qs << u"{ok: true}"_qs;
    QTest::newRow("integer") << u"{\"after\":2}"_qs << u"{after: 2}"_qs;
    QTest::newRow("written double") << u"{\"after\":3.0}"_qs << u"{after: 3.0}"_qs;
    QTest::newRow("string unquoted") << u"{\"after\":\"3\"}"_qs << u"{after: 3}"_qs;
    QTest::newRow("member order kept") << u"{\"z\":1,\"a\":null,\"m\":false}"_qs << u"{z: 1, a: null, m: false}"_qs;
    QTest::newRow("repeated key: first place, last value") << u"{\"a\":1,\"b\":2,\"a\":3}"_qs << u"{a: 3, b: 2}"_qs;
    QTest::newRow("nested") << u" { \"l\" : [ 1 , 2.5 , \"x\" , { } , [ ] ] } "_qs << u"{l: [1, 2.5, x, {}, []]}"_qs;
    QTest::newRow("escapes") << u"[\"a\\\"b\\\\c\\u00e9\\n\"]"_qs << u"[a\"b\\c\u00e9\n]"_qs;
    QTest::newRow("exponent is a double") << u"[1e2, -2E-3, 1e21]"_qs << u"[100.0, -0.002, 1e+21]"_qs;
    QTest::newRow("integer beyond 64 bits") << u"[123456789012345678901]"_qs << u"[123456789012345680000.0]"_qs;
    QTest::newRow("negative integer") << u"-17"_qs << u"-17"_qs;
    QTest::newRow("scalar string") << u"\"plain\""_qs << u"plain"_qs;
}

void TestUpdateWire::textForm()
{
    QFETCH(QString, json);
    QFETCH(QString, text);
    QCOMPARE(JsonText::format(json), text);
}

void TestUpdateWire::decodedValueForm()
{
    // A decoded value has lost member order and the written kind of its numbers.
    const QJsonObject object { { u"b"_qs, 3.0 }, { u"a"_qs, QJsonArray { 1.5, u"x"_qs, QJsonValue() } },
        { u"c"_qs, 1e300 } };
    QCOMPARE(JsonText::format(QJsonValue(object)), u"{a: [1.5, x, null], b: 3, c: 1e+300}"_qs);
}

void TestUpdateWire::doubles_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("whole") << 3.0 << u"3.0"_qs;
    QTest::newRow("fraction") << 0.1 << u"0.1"_qs;
    QTest::newRow("small") << 1.5e-7 << u"1.5e-7"_qs;
    QTest::newRow("just above the small bound") << 0.000001 << u"0.000001"_qs;
    QTest::newRow("large whole") << 1e20 << u"100000000000000000000.0"_qs;
    QTest::newRow("exponent form") << -2.5e22 << u"-2.5e+22"_qs;
    QTest::newRow("shortest round trip") << 0.30000000000000004 << u"0.30000000000000004"_qs;
}

void TestUpdateWire::doubles()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(JsonText::formatDouble(value), text);
}

void TestUpdateWire::maskMember_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("masked");
    QTest::newRow("token") << u"{\"token\":\"abc123\"}"_qs << u"{\"token\":\"***\"}"_qs;
    QTest::newRow("layout kept, other members untouched")
        << u"{ \"user\" : \"x\",\n  \"token\" : \"s\\\"e\" , \"n\":{\"token\":1} }"_qs
        << u"{ \"user\" : \"x\",\n  \"token\" : \"***\" , \"n\":{\"token\":1} }"_qs;
    QTest::newRow("every copy of a repeated key")
        << u"{\"token\":\"a\",\"token\":\"b\"}"_qs << u"{\"token\":\"***\",\"token\":\"***\"}"_qs;
    QTest::newRow("not a string") << u"{\"token\":[1,2]}"_qs << u"{\"token\":\"***\"}"_qs;
    QTest::newRow("no token") << u"{\"ok\":true}"_qs << u"{\"ok\":true}"_qs;
    QTest::newRow("not JSON left alone") << u"token=abc"_qs << u"token=abc"_qs;
    // Answers that are not one strict object still never show the token.
    QTest::newRow("array around the object") << u"[{\"token\":\"abc\"},{\"n\":{\"token\":\"def\"}}]"_qs
                                             << u"[{\"token\":\"***\"},{\"n\":{\"token\":\"***\"}}]"_qs;
    QTest::newRow("trailing bytes") << u"{\"token\":\"abc\"} {\"x\":1}"_qs << u"{\"token\":\"***\"} {\"x\":1}"_qs;
    QTest::newRow("two objects, both tokens")
        << u"{\"token\":\"a\"}{\"token\" : \"b\\\"c\"}"_qs << u"{\"token\":\"***\"}{\"token\" : \"***\"}"_qs;
    QTest::newRow("cut short inside the token") << u"{\"ok\":1,\"token\":\"abc"_qs << u"{\"ok\":1,\"token\":\"***\""_qs;
    QTest::newRow("broken string before the token")
        << u"{\"a\":\"x, \"token\":\"abc\", \"b\":2"_qs << u"{\"a\":\"x, \"token\":\"***\", \"b\":2"_qs;
    QTest::newRow("escaped key, bare value")
        << u"{\"tok\\u0065n\": abc123, \"z\":0"_qs << u"{\"tok\\u0065n\": \"***\", \"z\":0"_qs;
    QTest::newRow("object value cut short") << u"x {\"token\":{\"v\":\"abc\""_qs << u"x {\"token\":\"***\""_qs;
}

void TestUpdateWire::maskMember()
{
    QFETCH(QString, json);
    QFETCH(QString, masked);
    QCOMPARE(JsonText::maskMember(json, u"token"_qs, u"***"_qs), masked);
}

namespace
{

QString writeFile(const QTemporaryDir &dir, const QByteArray &content)
{
    const QString path = dir.filePath(QStringLiteral("firmware.bin"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write the test file");
    return path;
}

QByteArray sampleContent(qsizetype size)
{
    QByteArray content(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        content[i] = char((i * 7 + 3) & 0xff);
    return content;
}

} // namespace

void TestUpdateWire::multipartLayout()
{
    QTemporaryDir dir;
    const QByteArray content = sampleContent(1000);
    MultipartBody body("B0undary", { { "keep_settings", "false" } }, "file", writeFile(dir, content));
    QVERIFY(body.open(QIODevice::ReadOnly));
    QCOMPARE(body.contentType(), QByteArray("multipart/form-data; boundary=B0undary"));
    const QByteArray expected = "--B0undary\r\n"
                                "content-disposition: form-data; name=\"keep_settings\"\r\n"
                                "\r\n"
                                "false\r\n"
                                "--B0undary\r\n"
                                "content-type: application/octet-stream\r\n"
                                "content-disposition: form-data; name=\"file\"\r\n"
                                "\r\n"
        + content
        + "\r\n"
          "--B0undary--\r\n";
    QCOMPARE(body.size(), qint64(expected.size()));
    QCOMPARE(body.readAll(), expected);
    QVERIFY(body.atEnd());
}

void TestUpdateWire::multipartReadsInPiecesAndSeeks()
{
    QTemporaryDir dir;
    const QByteArray content = sampleContent(70000);
    MultipartBody body("b", { { "keep_settings", "true" } }, "file", writeFile(dir, content));
    QVERIFY(body.open(QIODevice::ReadOnly));
    QByteArray whole;
    for (const qint64 piece : { 1, 7, 100, 4096, 65536, 1 << 20 }) {
        const QByteArray part = body.read(piece);
        whole += part;
        if (part.isEmpty())
            break;
    }
    whole += body.readAll();
    const QByteArray expected = body.head() + content + body.tail();
    QCOMPARE(whole, expected);

    // A resend (redirect, retry) starts over from any position.
    for (const qint64 at : { qint64(0), qint64(body.head().size() - 1), qint64(body.head().size() + 12345),
             qint64(expected.size() - 3) }) {
        QVERIFY(body.seek(at));
        QCOMPARE(body.read(10), expected.mid(at, 10));
    }
    QVERIFY(!body.seek(expected.size() + 1));
}

void TestUpdateWire::multipartMissingFile()
{
    MultipartBody body("b", {}, "file", QStringLiteral("/nonexistent/firmware.bin"));
    QVERIFY(!body.open(QIODevice::ReadOnly));
    QVERIFY(body.errorString().startsWith(u"Cannot read /nonexistent/firmware.bin: "_qs));
}

void TestUpdateWire::boundaries()
{
    const QByteArray allowed = "+_-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QSet<QByteArray> seen;
    for (int i = 0; i < 50; ++i) {
        const QByteArray boundary = MultipartBody::newBoundary();
        QCOMPARE(boundary.size(), 70);
        QVERIFY(boundary.startsWith("bexa-multipart-form"));
        for (const char c : boundary.mid(19))
            QVERIFY2(allowed.contains(c), boundary.constData());
        seen.insert(boundary);
    }
    QCOMPARE(seen.size(), 50);
}

QTEST_GUILESS_MAIN(TestUpdateWire)
#include "test_update_wire.moc"
