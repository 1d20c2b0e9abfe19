#pragma once

// Controls found the way a person or an accessibility tool finds them: by object name under a
// window, not through the members of the classes that happen to hold them today.

#include <QByteArray>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <stdexcept>
#include <string>

namespace quillet::test {

namespace detail {

inline std::string Describe(const QObject& root) {
    const QString name = root.objectName();
    return std::string(root.metaObject()->className()) +
           (name.isEmpty() ? std::string() : " '" + name.toStdString() + "'");
}

} // namespace detail

// The one T called Name under Root. A window that builds its pages on demand offers an
// invokable BuildPages(): it is called when the name is not there yet, as a person's first
// visit would build the page. A missing or ambiguous name throws, which fails the test with
// the name, the type and the window in the message.
template <class T>
T* Find(const QObject& root, const QString& name) {
    auto matches = root.findChildren<T*>(name);
    if (matches.isEmpty() &&
        root.metaObject()->indexOfMethod(QMetaObject::normalizedSignature("BuildPages()")) >= 0) {
        QMetaObject::invokeMethod(const_cast<QObject*>(&root), "BuildPages", Qt::DirectConnection);
        matches = root.findChildren<T*>(name);
    }
    const std::string what = std::string(T::staticMetaObject.className()) + " named '" +
                             name.toStdString() + "' under " + detail::Describe(root);
    if (matches.isEmpty())
        throw std::runtime_error("no " + what);
    if (matches.size() > 1)
        throw std::runtime_error(std::to_string(matches.size()) + " of " + what);
    return matches.front();
}

} // namespace quillet::test
