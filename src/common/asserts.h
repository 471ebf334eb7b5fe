#pragma once

// Internal consistency checks. ASSERT logs a critical message and carries on,
// so that a broken invariant in the field is reported rather than turned into a
// crash; ENFORCE guards invariants whose breach would corrupt data and ends the
// process through a fatal message. Both take an optional message text.

#include <QtGlobal>

#define LNT_ASSERT_1(cond)                                                                        \
    do {                                                                                          \
        if (!(cond))                                                                              \
            qCritical("ASSERT: \"%s\" in file %s, line %d", #cond, __FILE__, __LINE__);          \
    } while (false)

#define LNT_ASSERT_2(cond, message)                                                               \
    do {                                                                                          \
        if (!(cond))                                                                              \
            qCritical("ASSERT: \"%s\" in file %s, line %d with message: %s", #cond, __FILE__,    \
                __LINE__, qUtf8Printable(QString(message)));                                      \
    } while (false)

#define LNT_ENFORCE_1(cond)                                                                       \
    do {                                                                                          \
        if (!(cond))                                                                              \
            qFatal("ENFORCE: \"%s\" in file %s, line %d", #cond, __FILE__, __LINE__);            \
    } while (false)

#define LNT_ENFORCE_2(cond, message)                                                              \
    do {                                                                                          \
        if (!(cond))                                                                              \
            qFatal("ENFORCE: \"%s\" in file %s, line %d with message: %s", #cond, __FILE__,      \
                __LINE__, qUtf8Printable(QString(message)));                                      \
    } while (false)

#define LNT_CHECK_SELECT(_1, _2, NAME, ...) NAME

// ASSERT(condition) or ASSERT(condition, message)
#define ASSERT(...) LNT_CHECK_SELECT(__VA_ARGS__, LNT_ASSERT_2, LNT_ASSERT_1, unused)(__VA_ARGS__)
// ENFORCE(condition) or ENFORCE(condition, message)
#define ENFORCE(...) LNT_CHECK_SELECT(__VA_ARGS__, LNT_ENFORCE_2, LNT_ENFORCE_1, unused)(__VA_ARGS__)
