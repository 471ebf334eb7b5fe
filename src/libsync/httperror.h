#pragma once

#include <QString>

namespace LNT {

/// Why a request gave no usable answer: the HTTP status code (0 when no answer
/// came at all) and a text for the user. The error side of request results.
struct HttpError
{
    int code = 0;
    QString message;
};

} // namespace LNT
