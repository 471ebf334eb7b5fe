#pragma once

// The account as the low-level library sees it: a shared pointer it stores and
// hands on, never looks into. The sync library defines the class.

#include <QSharedPointer>

namespace LNT {
class Account;
using AccountPtr = QSharedPointer<Account>;
} // namespace LNT
