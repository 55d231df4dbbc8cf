// The real message boxes (QtUiPrompts) on the offscreen platform: outside text is shown as
// plain text, a risky question answers "Nein" to Return, and a bad minutes value confirmed
// with Return shows its error box once although the box takes the focus from the field; file
// dialogs given no folder start where the user chose last, never in the working folder.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "app_settings/app_settings.hpp"
#include "common/fs.hpp"
#include "gui_fixture.hpp"

using namespace gui_test;

namespace {

// The real boxes, counted.
class CountingPrompts : public gui::QtUiPrompts {
public:
    int errors = 0;
    void show_error(QWidget* parent, const QString& title, const QString& text) override {
        ++errors;
        gui::QtUiPrompts::show_error(parent, title, text);
    }
};

// Answers every modal box that appears while it lives with the given key, as a user would.
class BoxAnswerer {
public:
    explicit BoxAnswerer(std::function<void(QMessageBox*)> seen = {}) : seen_(std::move(seen)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            if (seen_) seen_(box);
            QTest::keyClick(box, Qt::Key_Return);
        });
        timer_.start(50);
    }

private:
    QTimer timer_;
    std::function<void(QMessageBox*)> seen_;
};

}  // namespace

class RealPromptsTest : public QObject {
    Q_OBJECT

private slots:
    void init() { reset(); }

    void message_boxes_show_markup_as_text() {
        gui::QtUiPrompts prompts;
        const QString text = "Datei <img src=\"/dev/zero\"> <b>geprüft</b>";
        std::vector<std::pair<Qt::TextFormat, QString>> seen;
        {
            BoxAnswerer answer([&seen](QMessageBox* box) { seen.emplace_back(box->textFormat(), box->text()); });
            prompts.show_error(nullptr, "Fehler", text);
            prompts.show_info(nullptr, "Info", text);
            prompts.ask_yes_no(nullptr, "Frage", text);
        }
        QCOMPARE(seen.size(), std::size_t(3));
        for (const auto& [format, shown] : seen) {
            QCOMPARE(format, Qt::PlainText);
            QCOMPARE(shown, text);
        }
    }

    void text_prompt_shows_its_label_as_text() {
        gui::QtUiPrompts prompts;
        const QString label = "Passwort für <b>Büro</b>:";
        std::optional<Qt::TextFormat> format;
        QTimer::singleShot(100, [&format] {
            auto* dlg = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (!dlg) return;
            if (auto* l = dlg->findChild<QLabel*>()) format = l->textFormat();
            dlg->reject();
        });
        QCOMPARE(prompts.ask_text(nullptr, "Passwort", label, {}, true), std::optional<QString>());
        QCOMPARE(format, std::optional<Qt::TextFormat>(Qt::PlainText));
    }

    void file_dialogs_without_a_folder_start_in_the_folder_chosen_last() {
        gui::QtUiPrompts prompts;
        const fs::path target = base_dir() / "Ablage Jörg";
        fs::create_directories(target);
        const QString cwd = QDir::currentPath();
        QString first, second;
        // The first dialog starts outside the working folder; a file is saved in `target`.
        QTimer::singleShot(100, [&] {
            auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dlg) return;
            first = dlg->directory().absolutePath();
            dlg->selectFile(QDir(QString::fromStdString(tavolin::u8string(target))).filePath("Rechnung.pdf"));
            static_cast<QDialog*>(dlg)->accept();  // QFileDialog::accept, as the button calls it
        });
        const auto saved = prompts.choose_save_file(nullptr, "Anhang speichern", "Rechnung.pdf", {});
        QVERIFY(saved && saved->endsWith("Rechnung.pdf"));
        QVERIFY2(!first.isEmpty() && first != cwd, qPrintable(first));
        QTimer::singleShot(100, [&] {
            auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dlg) return;
            second = dlg->directory().absolutePath();
            dlg->reject();
        });
        QCOMPARE(prompts.choose_save_file(nullptr, "Anhang speichern", "Angebot.pdf", {}), std::optional<QString>());
        QCOMPARE(fs::path(tavolin::u8path(second.toStdString())), target);
        // The import's open dialog, which the caller gives no folder either.
        second.clear();
        QTimer::singleShot(100, [&] {
            auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dlg) return;
            second = dlg->directory().absolutePath();
            dlg->reject();
        });
        QCOMPARE(prompts.choose_open_file(nullptr, "Profil importieren", {}, {}), std::optional<QString>());
        QCOMPARE(fs::path(tavolin::u8path(second.toStdString())), target);
    }

    void return_answers_no_when_no_is_the_default() {
        gui::QtUiPrompts prompts;
        BoxAnswerer answer;
        QVERIFY(!prompts.ask_yes_no(nullptr, "Anhang öffnen", "Trotzdem öffnen?", true));
        QVERIFY(prompts.ask_yes_no(nullptr, "Löschen bestätigen", "Wirklich?", false));
    }

    void return_on_a_bad_minutes_value_shows_one_error_box() {
        app_settings::save_auto_interval_minutes(7);
        auto prompts = std::make_shared<CountingPrompts>();
        gui::MainWindow app(prompts);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        app.settings()->openDialog();
        QLineEdit* field = gui_test::child_of<QLineEdit>(&app, "auto_interval_minutes_var");
        QVERIFY(QTest::qWaitForWindowExposed(field->window()));
        field->window()->activateWindow();
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());

        BoxAnswerer answer;
        field->setText("0");
        QTest::keyClick(field, Qt::Key_Return);
        QTest::qWait(300);
        QCOMPARE(prompts->errors, 1);
        QCOMPARE(field->text(), QString("7"));
        QCOMPARE(app_settings::get_auto_interval_minutes(), 7);

        // Leaving the field with a bad value shows the box once as well.
        field->window()->activateWindow();
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        field->setText("Wort");
        prompts->errors = 0;
        app.setFocus();
        field->clearFocus();
        QTest::qWait(300);
        QCOMPARE(prompts->errors, 1);
        QCOMPARE(field->text(), QString("7"));
    }
};

TAVOLIN_GUI_TEST_MAIN(RealPromptsTest)
#include "real_prompts_test.moc"
