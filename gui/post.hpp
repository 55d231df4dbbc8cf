#pragma once
// Hands work from a worker thread to the UI thread: fn runs there later, with the target,
// unless the target is gone by then. Workers never touch a widget themselves.
#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <functional>
#include <type_traits>

namespace gui {

template <typename T>
void post_to(const QPointer<T>& target, std::function<void(std::type_identity_t<T>&)> fn) {
    QCoreApplication* loop = QCoreApplication::instance();
    if (!loop) return;
    QMetaObject::invokeMethod(
        loop,
        [target, fn = std::move(fn)] {
            if (target) fn(*target);
        },
        Qt::QueuedConnection);
}

}  // namespace gui
