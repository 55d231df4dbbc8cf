// The update check: the silent check at start-up and the one started from the help dialog.
#include <thread>

#include "gui/app.hpp"

namespace gui {

void App::_background_update_check(bool /*manual*/) {
    // Runs on a worker thread. The update client reports through App::post_to.
}

void App::_manual_check_for_update() {
    const QPointer<App> self(this);
    std::thread([self] {
        if (self) self->_background_update_check(true);
    }).detach();
}

}  // namespace gui
