/*
 * Carries out the program's prompts in two ways: with real Qt dialogs, or from queues of prepared
 * answers. Both report a cancelled prompt as an absent value, which callers must keep apart from
 * an empty text. The Qt side shows texts as plain text and blocks until the user has answered; its
 * open and save choosers share one remembered folder for the session. The scripted side opens
 * nothing, records what it was asked and takes answers from the front of its queues, so these must
 * be filled in the order of the calls. Helpers for readable error texts and Qt's German
 * translation stand beside them.
 */
#include "gui/ui_prompts.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QStandardPaths>

#include <filesystem>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "gui/app.hpp"

namespace gui {

namespace {

// A short text must not leave the box too narrow for its title in the frame's title bar.
void keep_title_visible(QMessageBox& box, const QString& title) {
    // This relies on QMessageBox using a grid layout inside; with any other layout the box simply
    // keeps its normal width.
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    QFont f = box.font();
    // Bold text is wider, so measuring in bold leaves enough room if the title bar uses it.
    f.setBold(true);
    const int w = QFontMetrics(f).horizontalAdvance(title) + 130;
    // An item of zero height in a new last row, spanning all columns, forces the minimum width
    // without showing anything. The grid takes ownership of it.
    grid->addItem(new QSpacerItem(w, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

// Common path of the three show functions. It returns only once the box is closed, and with OK as
// the sole button there is no answer to pass on.
void message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);  // texts carry file names, server answers and mail text
    keep_title_visible(box, title);
    box.exec();
}

// An empty queue answers as a cancel.
std::optional<QString> take_front(std::deque<std::optional<QString>>& q) {
    QString text;
    bool given = false;
    if (!q.empty()) {
        given = q.front().has_value();
        if (given) text = *q.front();
        // An absent entry is a scripted cancel and is used up like any other. With a queue of "a"
        // and an absent entry, the first call gives "a", the second a cancel, and so does every
        // later one.
        q.pop_front();
    }
    return given ? std::optional<QString>(text) : std::nullopt;
}

// Qt's file dialogs return an empty string on cancel; this turns it into the absent value that
// UiPrompts promises.
std::optional<QString> chosen(const QString& s) {
    if (s.isEmpty()) return std::nullopt;
    return s;
}

}  // namespace

// File system errors are tested first because they carry a code that can be put into German. Other
// exceptions keep their own text, and one with a blank text falls back to error_detail.
QString user_message(const std::exception& e) {
    if (auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        // The library's own text is English; the errno text is ours.
        QString text = QString::fromStdString(tavolin::errno_text_de(fe->code().value()));
        // Gives the form "<error text>: <path>". Only the first path is named, even for an
        // operation on two.
        if (!fe->path1().empty()) text += QStringLiteral(": ") + QString::fromStdString(tavolin::u8string(fe->path1()));
        return text;
    }
    const QString text = QString::fromUtf8(e.what()).trimmed();
    return text.isEmpty() ? QString::fromStdString(tavolin::error_detail(e)) : text;
}

// Rethrowing is the way to get at the type behind an exception_ptr. A null pointer and anything
// not derived from std::exception both end at the general text below.
QString user_message(std::exception_ptr ep) {
    try {
        if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return user_message(e);
    } catch (...) {
    }
    return QStringLiteral("unbekannter Fehler");
}

// Needs an existing application object. Success is remembered, so repeated calls install nothing
// twice, while a failed attempt may be tried again.
bool install_german_qt_translation() {
    auto* app = QCoreApplication::instance();
    if (!app) return false;
    static QTranslator* installed = nullptr;
    if (installed) return true;
    // Searched in this order: a translation shipped beside the program wins over the one in Qt's
    // own folder.
    const QStringList dirs{QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    for (const QString& dir : dirs) {
        auto* t = new QTranslator(app);
        // The translator must be loaded before it is installed. On success the application, as its
        // parent, owns it; otherwise it is deleted before the next folder is tried.
        if (t->load(QStringLiteral("qtbase_de"), dir) && QCoreApplication::installTranslator(t)) {
            installed = t;
            return true;
        }
        delete t;
    }
    return false;  // English standard texts then; the program's own texts are German anyway
}

void QtUiPrompts::show_info(QWidget* parent, const QString& title, const QString& text) {
    message_box(parent, QMessageBox::Information, title, text);
}
void QtUiPrompts::show_warning(QWidget* parent, const QString& title, const QString& text) {
    message_box(parent, QMessageBox::Warning, title, text);
}
void QtUiPrompts::show_error(QWidget* parent, const QString& title, const QString& text) {
    message_box(parent, QMessageBox::Critical, title, text);
}

bool QtUiPrompts::ask_yes_no(QWidget* parent, const QString& title, const QString& text, bool default_no) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    // Own buttons with German labels, so the question reads the same when Qt's translation could
    // not be installed.
    QPushButton* yes = box.addButton("&Ja", QMessageBox::YesRole);
    QPushButton* no = box.addButton("&Nein", QMessageBox::NoRole);
    box.setDefaultButton(default_no ? no : yes);
    // Escape and closing the window count as "Nein", even when "Ja" is the default button.
    box.setEscapeButton(no);
    keep_title_visible(box, title);
    box.exec();
    // For buttons added by hand the return value of exec() is no standard button, so the clicked
    // one is compared instead.
    return box.clickedButton() == yes;
}

bool QtUiPrompts::ask_choice(QWidget* parent, const QString& title, const QString& text, const QString& accept,
                             const QString& reject) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* yes = box.addButton(accept, QMessageBox::AcceptRole);
    QPushButton* no = box.addButton(reject, QMessageBox::RejectRole);
    // Return and Escape both lead to the rejecting button, so accepting takes a deliberate choice.
    box.setDefaultButton(no);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

std::optional<QString> QtUiPrompts::ask_text(QWidget* parent, const QString& title, const QString& label,
                                             const QString& initial, bool masked) {
    QInputDialog dlg(parent);
    dlg.setWindowTitle(title);
    dlg.setLabelText(label);
    dlg.setTextEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
    dlg.setTextValue(initial);
    dlg.setInputMethodHints(Qt::ImhNone);
    // The label may name a profile or a file: never markup.
    for (auto* l : dlg.findChildren<QLabel*>()) {
        // QInputDialog has no accessor for its label, so the label is reached as a child widget.
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap(true);  // a long prompt wraps instead of widening the dialog across the screen
    }
    const int title_room = QFontMetrics(dlg.font()).horizontalAdvance(title) + 160;
    // At least 420 px wide: a title of 200 px needs 360 and gets 420, one of 300 px gets 460.
    dlg.resize(std::max(420, title_room), dlg.sizeHint().height());
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    // OK on an empty field returns an empty string, not an absent value, so callers that need text
    // must check for both.
    return dlg.textValue();
}

namespace {

// Without a folder of its own a file dialog would open in the working folder, for a program
// started from the start menu its installation folder: the folder of the file chosen last in
// this session, else the documents.
QString g_last_folder;

QString start_folder() {
    // The folder is tested on each call, since the remembered one may have been deleted or
    // unplugged in the meantime; the home folder is the last resort.
    for (const QString& f : {g_last_folder, QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)})
        if (!f.isEmpty() && QFileInfo(f).isDir()) return f;
    return QDir::homePath();
}

std::optional<QString> remember_folder(std::optional<QString> chosen_file) {
    // A cancel leaves the remembered folder as it was.
    if (chosen_file) g_last_folder = QFileInfo(*chosen_file).absolutePath();
    return chosen_file;
}

}  // namespace

std::optional<QString> QtUiPrompts::choose_open_file(QWidget* parent, const QString& title, const QString& start,
                                                     const QString& filter) {
    return remember_folder(
        chosen(QFileDialog::getOpenFileName(parent, title, start.isEmpty() ? start_folder() : start, filter)));
}

std::optional<QString> QtUiPrompts::choose_save_file(QWidget* parent, const QString& title,
                                                     const QString& suggested, const QString& filter) {
    QString start = suggested;
    // A bare name is placed in the start folder: "Büro.tavolin-profil" with /data remembered
    // becomes /data/Büro.tavolin-profil. A suggestion with a separator is taken as a path of its
    // own.
    if (!suggested.contains(u'/') && !suggested.contains(u'\\')) start = QDir(start_folder()).filePath(suggested);
    // QFileDialog asks before it replaces an existing file.
    return remember_folder(chosen(QFileDialog::getSaveFileName(parent, title, start, filter)));
}

std::optional<QString> QtUiPrompts::choose_folder(QWidget* parent, const QString& title, const QString& start) {
    // The archive's folder is not where the next attachment should be saved: not remembered.
    return chosen(QFileDialog::getExistingDirectory(parent, title, start.isEmpty() ? start_folder() : start));
}

bool QtUiPrompts::open_path(const std::filesystem::path& p) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(p.string())));
}

bool QtUiPrompts::open_url(const QUrl& url) { return QDesktopServices::openUrl(url); }

// ---- scripted ----------------------------------------------------------------------------

void ScriptedUiPrompts::show_info(QWidget*, const QString& title, const QString& text) {
    shown.push_back({Kind::Info, title, text});
}
void ScriptedUiPrompts::show_warning(QWidget*, const QString& title, const QString& text) {
    shown.push_back({Kind::Warning, title, text});
}
void ScriptedUiPrompts::show_error(QWidget*, const QString& title, const QString& text) {
    shown.push_back({Kind::Error, title, text});
}

// The default button is recorded but does not affect the answer: with an empty queue the result is
// false even where "Ja" is the default.
bool ScriptedUiPrompts::ask_yes_no(QWidget*, const QString& title, const QString& text, bool default_no) {
    shown.push_back({Kind::Question, title, text});
    yes_no_defaults_no.push_back(default_no);
    if (yes_no_answers.empty()) return false;
    const bool a = yes_no_answers.front();
    yes_no_answers.pop_front();
    return a;
}

bool ScriptedUiPrompts::ask_choice(QWidget*, const QString& title, const QString& text, const QString& accept,
                                   const QString& reject) {
    shown.push_back({Kind::Question, title, text});
    choice_buttons.emplace_back(accept, reject);
    // Takes from the same queue as ask_yes_no, so a test that meets both kinds of question must
    // queue its answers in the order they are asked.
    if (yes_no_answers.empty()) return false;
    const bool a = yes_no_answers.front();
    yes_no_answers.pop_front();
    return a;
}

std::optional<QString> ScriptedUiPrompts::ask_text(QWidget*, const QString& title, const QString& label,
                                                   const QString& initial, bool) {
    // Recorded twice: the initial text among the choosers and the label among the shown texts, so
    // a test can check either.
    choosers.push_back({"text", title, initial});
    shown.push_back({Kind::Question, title, label});
    return take_front(text_answers);
}

// Open, save and folder choosers draw on this one queue, so their answers have to be mixed in call
// order.
std::optional<QString> ScriptedUiPrompts::next_file() { return take_front(file_answers); }

std::optional<QString> ScriptedUiPrompts::choose_open_file(QWidget*, const QString& title, const QString& start,
                                                           const QString&) {
    choosers.push_back({"open", title, start});
    return next_file();
}
std::optional<QString> ScriptedUiPrompts::choose_save_file(QWidget*, const QString& title,
                                                           const QString& suggested, const QString&) {
    choosers.push_back({"save", title, suggested});
    return next_file();
}
std::optional<QString> ScriptedUiPrompts::choose_folder(QWidget*, const QString& title, const QString& start) {
    choosers.push_back({"folder", title, start});
    return next_file();
}

// Nothing is launched; open_succeeds decides the result, which lets a test play through a failed
// open too.
bool ScriptedUiPrompts::open_path(const std::filesystem::path& p) {
    opened_paths.push_back(p);
    return open_succeeds;
}
bool ScriptedUiPrompts::open_url(const QUrl& url) {
    opened_urls.push_back(url);
    return open_succeeds;
}

}  // namespace gui
