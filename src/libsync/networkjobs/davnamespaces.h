#pragma once

#include <QByteArray>

namespace LNT {

/// The two private WebDAV property namespaces the server family speaks. Property
/// lists name a property in them as the URI, ":" and the local name, for example
/// familyNamespaceUri + ":size". Every request job, discovery and the test server
/// spell the URIs through these constants only.
inline const QByteArray familyNamespaceUri = QByteArrayLiteral("http://lanterna.example/ns");
inline const QByteArray siblingNamespaceUri = QByteArrayLiteral("http://sibling.lanterna.example/ns");

} // namespace LNT
