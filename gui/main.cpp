// The desktop program: folders, Profiles, theme, main window, event loop.
#include <QApplication>
#include <QMessageBox>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app_settings/app_settings.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "gui/main_window.hpp"

int main(int argc, char** argv) {
#ifdef SIGPIPE
    // A server that hangs up must give an error, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(gui::APP_TITLE);
    QApplication::setOrganizationName("Korvandt");

    gui::install_german_qt_translation();
    gui::init_program_folders();
    try {
        gui::create_profiles_dir();
    } catch (const std::exception& e) {
        QMessageBox box(QMessageBox::Critical, gui::APP_TITLE,
                        QStringLiteral("Der Ordner für die Profile konnte nicht angelegt werden:\n%1\n\n%2")
                            .arg(QString::fromStdString(tavolin::u8string(gui::PROFILES_DIR())),
                                 gui::user_message(e)),
                        QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);  // a folder name is never markup
        box.exec();
        return 1;
    }

    gui::apply_theme(app_settings::get_dark_mode());
    auto* window = new gui::MainWindow();
    window->setAttribute(Qt::WA_DeleteOnClose);
    const int rc = qapp.exec();
    // Workers still busy (a refresh, a restore) are not waited for; ending the process here
    // keeps them from posting into a torn-down application.
    std::fflush(nullptr);
    std::_Exit(rc);
}
