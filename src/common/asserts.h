/*
 * Turns a failed condition into a log entry that holds the condition's own text, the file and the
 * line of the call. ASSERT and ENFORCE count their arguments in the preprocessor and hand them to
 * a plain or a message variant. No build switch removes the test, so the condition is evaluated
 * once per check in every build.
 */
#pragma once

#include <QtGlobal>

// Internal consistency checks. ASSERT logs a critical message and lets the work
// go on; ENFORCE logs a fatal message, which ends the process. Both take an
// optional message as second argument.

#define LNT_ASSERT_PLAIN(cond)                                                                    \
    do {                                                                                          \
        if (!(cond))                                                                              \
            qCritical("ASSERT: \"%s\" in file %s, line %d", #cond, __FILE__, __LINE__);           \
    } while (false)

// The message fills a printf-style %s, so it must be a null-terminated char string, not a QString;
// it is evaluated only when the condition fails.
#define LNT_ASSERT_MESSAGE(cond, message)                                                         \
    do {                                                                                          \
        if (!(cond))                                                                              \
            qCritical("ASSERT: \"%s\" in file %s, line %d with message: %s", #cond, __FILE__,     \
                __LINE__, message);                                                               \
    } while (false)

// Code after the check may rely on the condition, as ComputeChecksum::start() does when it
// dereferences its device.
#define LNT_ENFORCE_PLAIN(cond)                                                                   \
    do {                                                                                          \
        if (!(cond))                                                                              \
            qFatal("ENFORCE: \"%s\" in file %s, line %d", #cond, __FILE__, __LINE__);             \
    } while (false)

#define LNT_ENFORCE_MESSAGE(cond, message)                                                        \
    do {                                                                                          \
        if (!(cond))                                                                              \
            qFatal("ENFORCE: \"%s\" in file %s, line %d with message: %s", #cond, __FILE__,        \
                __LINE__, message);                                                               \
    } while (false)

// With one argument, x, the call is (x, MESSAGE, PLAIN, unused) and the third is PLAIN; a message
// moves each along by one, so the third is MESSAGE. The trailing "unused" keeps the variable part
// from being empty.
#define LNT_PICK_THIRD(first, second, third, ...) third

#ifndef ASSERT
// A comma outside parentheses in the condition, as between template arguments, would count as a
// separator; wrap such a condition in parentheses.
#define ASSERT(...) LNT_PICK_THIRD(__VA_ARGS__, LNT_ASSERT_MESSAGE, LNT_ASSERT_PLAIN, unused)(__VA_ARGS__)
#endif
#ifndef ENFORCE
#define ENFORCE(...) LNT_PICK_THIRD(__VA_ARGS__, LNT_ENFORCE_MESSAGE, LNT_ENFORCE_PLAIN, unused)(__VA_ARGS__)
#endif
