#pragma once

#include "httpmessage.h"

#include <QMetaType>

#include <functional>

namespace LNT {
namespace Test {

/// What happens on the wire to one answer of the test server.
struct Fault
{
    enum Delivery {
        Complete, ///< the whole answer is sent
        CutMidBody, ///< headers promise the whole body, part of it is sent, then the connection closes
        StallMidBody, ///< headers and part of the body are sent, then nothing more, the connection stays open
        NoAnswer, ///< the request is read and recorded, nothing is ever sent back
        CloseConnection, ///< the connection closes without any answer
    };

    Delivery delivery = Complete;
    int delayMilliseconds = 0; ///< wait this long before sending (or closing)
    qint64 bytesBeforeCut = -1; ///< body bytes sent before a cut or stall; -1 sends half of the body

    static Fault delay(int milliseconds);
    static Fault cutMidBody(qint64 bytesBeforeCut = -1);
    static Fault stallMidBody(qint64 bytesBeforeStall = -1);
    static Fault noAnswer();
    static Fault closeConnection();
    bool isNone() const { return delivery == Complete && delayMilliseconds == 0; }
};

/// Rules that pick the fault for a request, kept apart from the router that picks
/// the answer, so that any answer (a WebDAV listing, an upload) can be disturbed.
class FaultInjector
{
public:
    using Matcher = std::function<bool(const HttpRequest &)>;
    static constexpr int Always = -1;

    /// Applies `fault` to the next `times` requests that `matcher` accepts
    /// (every request when the matcher is empty; without end when times is Always).
    void add(const Fault &fault, Matcher matcher = {}, int times = 1);
    /// The fault for this request; uses up one application of the first matching rule.
    Fault take(const HttpRequest &request);
    void clear();

    static Matcher matchPath(const QString &path, const QByteArray &verb = "*");

private:
    struct Rule
    {
        Fault fault;
        Matcher matcher;
        int remaining;
    };
    QList<Rule> _rules;
};

} // namespace Test
} // namespace LNT

Q_DECLARE_METATYPE(LNT::Test::Fault)
