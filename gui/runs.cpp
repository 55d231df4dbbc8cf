// Runs started from the window and the automatic interval.
#include <QTimer>

#include "app_settings/app_settings.hpp"
#include "gui/app.hpp"

namespace gui {

void App::_start_auto_interval_timer() {
    if (_auto_interval_after_id) {
        _auto_interval_after_id->stop();
        _auto_interval_after_id->deleteLater();
        _auto_interval_after_id = nullptr;
    }
}

}  // namespace gui
