#pragma once

// The one place where the foundation library touches desktop services that
// only macOS has (menu-bar appearance, creation dates, login items, Finder
// favourites, folder icons) and the file-name form of its file systems.
// Elsewhere these answer "not available" and names pass through unchanged.

#include "tidellib.h"

#include <QByteArray>
#include <QString>

#include <ctime>

namespace NMB {

/// Whether the menu bar is drawn dark. False where there is no such setting.
bool hasDarkSystray();

/// Whether this system lets a program set a file's creation date at all.
bool canSetCreationDate();

/// Sets the creation date of a file (seconds since the epoch). False where
/// the file system keeps no settable creation date.
bool setCreationDate(const QString &path, time_t time);

/// Gives a folder the icon stored in the image file. False when not possible.
bool setFolderCustomIcon(const QString &folder, const QString &iconPath);

/// Login items of the user's session: whether the application bundle is among
/// them, and adding or removing it. Without login items: false, and nothing done.
bool hasLoginItem(const QString &bundlePath);
void setLoginItem(const QString &bundlePath, bool enable);

/// Adds a folder to the end of the file manager's favourites, where there are any.
void addFavouriteFolder(const QString &folder);

/// A file name as read from the file system (local encoding) -> UTF-8 in the
/// form used inside the sync core. Unchanged where the file system does not
/// rewrite names.
QByteArray fileNameFromFileSystem(const QByteArray &name);

/// A UTF-8 file name -> the form handed to the file system. Unchanged where the
/// file system stores names as given.
QByteArray fileNameToFileSystem(const QByteArray &name);

} // namespace NMB
