#pragma once

#include <QString>

/// Asks for the password of `user` on the terminal: writes "Password for user
/// <user>: " to standard output and reads one line from standard input with echo
/// switched off. The terminal's attributes are restored on every path, also when
/// SIGINT or SIGTERM ends the program at the prompt. Once the line is read, a
/// line end ends the prompt's line: with echo off the terminal shows none of the
/// typed line, its end included. Standard input need
/// not be a terminal: a piped line is read the same way, and at the end of input
/// the password is empty.
QString queryPassword(const QString &user);

/// One line of standard input as UTF-8, without its line end; empty at the end of
/// input or on a read error. Shares the buffer of every other read of standard input.
QString readStandardInputLine();
