/*
 * Builds descriptions of wire faults and keeps an ordered list of rules that assign them to
 * requests. Each call to take walks the rules in the order they were added, returns the fault of
 * the first one that accepts the request and drops a rule once its uses are spent. When no rule
 * accepts, the default Fault means undisturbed delivery.
 */
#include "faultinjector.h"

namespace LNT {
namespace Test {

Fault Fault::delay(int milliseconds)
{
    Fault fault;
    fault.delayMilliseconds = milliseconds;
    return fault;
}

Fault Fault::cutMidBody(qint64 bytesBeforeCut)
{
    Fault fault;
    fault.delivery = CutMidBody;
    fault.bytesBeforeCut = bytesBeforeCut;
    return fault;
}

Fault Fault::stallMidBody(qint64 bytesBeforeStall)
{
    Fault fault;
    fault.delivery = StallMidBody;
    fault.bytesBeforeCut = bytesBeforeStall;
    return fault;
}

Fault Fault::noAnswer()
{
    Fault fault;
    fault.delivery = NoAnswer;
    return fault;
}

Fault Fault::closeConnection()
{
    Fault fault;
    fault.delivery = CloseConnection;
    return fault;
}

void FaultInjector::add(const Fault &fault, Matcher matcher, int times)
{
    _rules.append({ fault, std::move(matcher), times });
}

Fault FaultInjector::take(const HttpRequest &request)
{
    for (int i = 0; i < _rules.size(); ++i) {
        Rule &rule = _rules[i];
        if (rule.matcher && !rule.matcher(request))
            continue;
        // Copied first, because removeAt destroys the rule that the reference points to. A rule
        // added with times 2 counts down to 1, then to 0, and goes with its second use.
        const Fault fault = rule.fault;
        if (rule.remaining != Always && --rule.remaining <= 0)
            _rules.removeAt(i);
        return fault;
    }
    return {};
}

void FaultInjector::clear()
{
    _rules.clear();
}

FaultInjector::Matcher FaultInjector::matchPath(const QString &path, const QByteArray &verb)
{
    return [path, verb](const HttpRequest &request) {
        return (verb == "*" || request.verb == verb) && request.path() == path;
    };
}

} // namespace Test
} // namespace LNT
