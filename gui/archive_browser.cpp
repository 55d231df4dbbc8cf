// The archive browser: profile selector, search filters, result table and mail preview.
#include <QAbstractTableModel>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/message.hpp"
#include "app_settings/app_settings.hpp"
#include "gui/app.hpp"
#include "gui/archive_browser.hpp"
#include "gui/browser_worker.hpp"

namespace gui {

// The order is shared with ResultsModel::reload(), which fills its cells by position. The first
// text is the id kept in sort_column_, the third the key that picks the row field to sort by, the
// last the standard width in pixels.
const std::vector<ColumnSpec> ArchiveBrowser::COLUMNS = {
    {"date", "Datum", "mail_date", 90},
    {"profile", "Postfach", "profile", 110},
    {"contact", "Kontakt", "contact", 160},
    {"subject", "Betreff", "subject", 280},
    {"attachment", "Anh.", "has_attachments", 40},
};

// The table reads the rows straight from the window's result list; a reset redraws it in
// one step, which keeps 1000 rows cheap.
class ResultsModel : public QAbstractTableModel {
public:
    explicit ResultsModel(ArchiveBrowser* browser) : QAbstractTableModel(browser), app_(browser) {}

    int rowCount(const QModelIndex& parent = {}) const override {
        // A table has no child rows, so a valid parent answers 0; otherwise Qt would take each
        // cell for the root of another table.
        return parent.isValid() ? 0 : static_cast<int>(cells_.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(ArchiveBrowser::COLUMNS.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= static_cast<int>(cells_.size())) return {};
        if (role == Qt::TextAlignmentRole) return int(Qt::AlignLeft | Qt::AlignVCenter);
        // onResultSelected() reads this number back to find the entry in results_. It is right
        // only while cells_ and results_ have the same order, so a change to results_ must be
        // followed by reload().
        if (role == Qt::UserRole) return QString::number(index.row());  // the row's identifier
        if (role != Qt::DisplayRole) return {};
        return cells_[index.row()][index.column()];
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        // Row headings and sections outside the column table go to Qt's standard answer, so the
        // lookup below stays in range.
        if (orientation != Qt::Horizontal || section < 0 || section >= static_cast<int>(ArchiveBrowser::COLUMNS.size()))
            return QAbstractTableModel::headerData(section, orientation, role);
        if (role == Qt::TextAlignmentRole) return int(Qt::AlignLeft | Qt::AlignVCenter);
        if (role != Qt::DisplayRole) return {};
        const ColumnSpec& c = ArchiveBrowser::COLUMNS[section];
        QString h = QString::fromUtf8(c.heading);
        // The arrow is part of the heading text: down for descending, up for ascending, and on one
        // column at a time because the ids differ.
        if (app_->sort_column_ == c.id) h += app_->sort_reverse_ ? QStringLiteral(" ▼") : QStringLiteral(" ▲");
        return h;
    }

    void reload() {
        // The change to cells_ must lie between begin and end of the reset. The view then drops
        // its old indexes and selection instead of using them on rows that have moved or gone.
        beginResetModel();
        cells_.clear();
        cells_.reserve(app_->results_.size());
        for (const auto& r : app_->results_) {
            // The texts are converted once here, not at every repaint. Their order must match
            // COLUMNS, and a missing date becomes an empty cell.
            cells_.push_back({QString::fromStdString(r.mail_date.value_or("")), QString::fromStdString(r.profile),
                              QString::fromStdString(r.contact), QString::fromStdString(r.subject),
                              r.has_attachments == 1 ? QStringLiteral("✓") : QString()});
        }
        endResetModel();
        // The sort column may have changed along with the rows, so the header is told to fetch its
        // texts again.
        emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
    }

private:
    ArchiveBrowser* app_;
    // One text per column; the 5 has to grow together with COLUMNS.
    std::vector<std::array<QString, 5>> cells_;
};

namespace {

// The stored widths when there is one sane width per column, else the table layout's; never
// narrower than the heading with its sort arrow.
std::vector<int> initial_column_widths(const QHeaderView* hh) {
    const auto& cols = ArchiveBrowser::COLUMNS;
    std::vector<int> widths;
    try {
        widths = app_settings::get_result_column_widths();
    } catch (...) {
    }
    if (widths.size() != cols.size()) widths.clear();
    const QFontMetrics fm(hh->font());
    for (std::size_t i = 0; i < cols.size(); ++i) {
        // The arrow is measured even for columns that do not show it now, so a heading is not cut
        // off once its column is sorted.
        const int heading = fm.horizontalAdvance(QString::fromUtf8(cols[i].heading) + QStringLiteral(" ▼")) + 14;
        int w = widths.empty() ? cols[i].width : widths[i];
        // A stored width outside 20 to 2000 is replaced by the column's own: 5 for the contact
        // column becomes 160, while 300 is kept.
        if (w < 20 || w > 2000) w = cols[i].width;
        if (i < widths.size()) widths[i] = std::max(w, heading);
        else widths.push_back(std::max(w, heading));
    }
    return widths;
}

int char_width(const QWidget* w, int chars) {
    // Entry widths are given in characters of the average glyph, plus the frame and padding.
    return QFontMetrics(w->font()).averageCharWidth() * chars + 14;
}

QLabel* hint_label(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(HINT_COLOR));
    l->setTextFormat(Qt::PlainText);  // these labels show mail, file and server text
    return l;
}

QString field_or_dash(const std::optional<std::string>& v) {
    // Absent and empty values look the same to the user, so the preview line does not end in a
    // blank.
    return v && !v->empty() ? QString::fromStdString(*v) : QStringLiteral("-");
}

// Sort key of a row by a field name of the column table; absent values are the empty text.
const std::string& text_key(const ResultRow& r, const std::string& key) {
    static const std::string empty;
    if (key == "mail_date") return r.mail_date ? *r.mail_date : empty;
    if (key == "profile") return r.profile;
    if (key == "contact") return r.contact;
    if (key == "subject") return r.subject;
    return empty;
}

}  // namespace

// Only the widgets are built here. The profile list stays empty until refreshProfileCombo() is
// called, and no search starts by itself.
ArchiveBrowser::ArchiveBrowser(std::shared_ptr<UiPrompts> prompts, QWidget* parent)
    : QWidget(parent), prompts_(std::move(prompts)) {
    buildView();
}

ArchiveBrowser::~ArchiveBrowser() = default;

void ArchiveBrowser::buildView() {
    auto* view = this;
    view->setObjectName("archive_view");
    auto* grid = new QGridLayout(view);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);

    // Row 1: profile selector, refresh, status.
    auto* sel = new QHBoxLayout;
    sel->setSpacing(0);
    auto* profile_label = new QLabel(QStringLiteral("&Postfach:"), view);
    sel->addWidget(profile_label);
    sel->addSpacing(6);
    profile_combo_ = new QComboBox(view);
    profile_label->setBuddy(profile_combo_);
    profile_combo_->setObjectName("archive_profile_combo");
    profile_combo_->setEditable(false);
    profile_combo_->setFixedWidth(char_width(profile_combo_, 24) + 20);
    sel->addWidget(profile_combo_);
    sel->addSpacing(16);
    rebuild_index_button_ = new QPushButton(QStringLiteral("&Index aktualisieren"), view);
    rebuild_index_button_->setObjectName("rebuild_index_button");
    sel->addWidget(rebuild_index_button_);
    sel->addSpacing(16);
    refresh_bar_ = new QProgressBar(view);
    refresh_bar_->setObjectName("refresh_progress_bar");
    // Equal limits make Qt show a moving busy bar, since no percentage is set.
    refresh_bar_->setRange(0, 0);
    refresh_bar_->setFixedWidth(160);
    refresh_bar_->setVisible(false);
    sel->addWidget(refresh_bar_);
    sel->addSpacing(8);
    status_label_ = hint_label(QString(), view);
    status_label_->setObjectName("archive_status_label");
    sel->addWidget(status_label_, 1);
    grid->addLayout(sel, 0, 0);
    grid->setRowMinimumHeight(1, 8);

    // Rows 2: filters.
    auto* filters = new QVBoxLayout;
    filters->setSpacing(0);
    // Builds one filter field and files it under its key in search_fields_. searchArchive()
    // fetches the fields by the same keys, so a renamed key must be changed in both places. Enter
    // in a field starts the search.
    auto entry = [&](const char* key, int chars) {
        auto* e = new QLineEdit(view);
        e->setObjectName(QStringLiteral("search_%1").arg(key));
        // Digits are wider than the average glyph: a date field must show "2024-01-01" whole.
        e->setFixedWidth(std::max(char_width(e, chars),
                                  QFontMetrics(e->font()).horizontalAdvance(QStringLiteral("2024-01-01")) + 24));
        connect(e, &QLineEdit::returnPressed, this, &ArchiveBrowser::searchArchive);
        search_fields_[key] = e;
        return e;
    };
    auto* line1 = new QHBoxLayout;
    line1->setSpacing(0);
    // Label with its shortcut letter, then the key of the field and its width in characters.
    const std::pair<const char*, std::pair<const char*, int>> line1_fields[] = {
        {"&Kontakt:", {"contact", 14}},
        {"E-&Mail:", {"email", 14}},
        {"&Betreff:", {"subject", 18}},
        {"&Volltext (Mailtext):", {"fulltext", 18}},
    };
    bool first = true;
    for (const auto& [label, field] : line1_fields) {
        if (!first) line1->addSpacing(12);
        first = false;
        auto* l = new QLabel(QString::fromUtf8(label), view);
        line1->addWidget(l);
        line1->addSpacing(4);
        line1->addWidget(entry(field.first, field.second));
        // The buddy is set after entry() has stored the field; before that, the lookup would
        // insert a null pointer for the key.
        l->setBuddy(search_fields_[field.first]);
    }
    line1->addStretch(1);
    filters->addLayout(line1);
    filters->addSpacing(6);

    auto* line2 = new QHBoxLayout;
    line2->setSpacing(0);
    auto* from_label = new QLabel(QStringLiteral("Vo&n (JJJJ-MM-TT):"), view);
    line2->addWidget(from_label);
    line2->addSpacing(4);
    line2->addWidget(entry("date_from", 10));
    from_label->setBuddy(search_fields_["date_from"]);
    line2->addSpacing(12);
    line2->addWidget(new QLabel(QStringLiteral("Bis:"), view));
    line2->addSpacing(4);
    line2->addWidget(entry("date_to", 10));
    line2->addSpacing(12);
    only_attachments_check_ = new QCheckBox(QStringLiteral("Nur mit &Anhang"), view);
    only_attachments_check_->setObjectName("only_attachments_check");
    line2->addWidget(only_attachments_check_);
    line2->addSpacing(12);
    search_button_ = new QPushButton(QStringLiteral("&Suchen"), view);
    search_button_->setObjectName("search_button");
    line2->addWidget(search_button_);
    line2->addSpacing(6);
    reset_button_ = new QPushButton(QStringLiteral("&Zurücksetzen"), view);
    reset_button_->setObjectName("reset_button");
    line2->addWidget(reset_button_);
    line2->addStretch(1);
    filters->addLayout(line2);
    filters->addSpacing(4);
    auto* search_tip_label = hint_label(
        QStringLiteral("Tipp Kontakt/E-Mail: mehrere Wörter = UND-Suche, \"-Wort\" schließt aus, z.B. Kontakt "
                       "\"Lomberg\" + E-Mail \"AOK -Jobcenter\""),
        view);
    // Belongs to the full-text field; beside the other filters it would widen the window
    // past its minimum size.
    attachment_text_check_ = new QCheckBox(QStringLiteral("auch in Anhängen suchen"), view);
    attachment_text_check_->setObjectName("attachment_text_check");
    attachment_text_check_->setChecked(true);
    filters->addWidget(search_tip_label);
    filters->addSpacing(4);
    filters->addWidget(attachment_text_check_);
    grid->addLayout(filters, 2, 0);
    grid->setRowMinimumHeight(3, 8);

    // Row 3: results and preview.
    results_split_ = new QSplitter(Qt::Horizontal, view);
    // Without this, dragging the divider to the edge would hide the table or the preview
    // completely.
    results_split_->setChildrenCollapsible(false);

    results_table_ = new QTableView(results_split_);
    results_table_->setObjectName("results_table");
    results_model_ = new ResultsModel(this);
    worker_ = new BrowserWorker(this);
    results_table_->setModel(results_model_);
    results_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    results_table_->setSelectionMode(QAbstractItemView::SingleSelection);
    results_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    results_table_->setTabKeyNavigation(false);  // Tab leaves the table; the arrows move in it
    results_table_->setShowGrid(false);
    results_table_->setAlternatingRowColors(true);
    results_table_->setWordWrap(false);
    results_table_->setSortingEnabled(false);  // sorting is ours: stable, by code point
    results_table_->verticalHeader()->hide();
    results_table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    results_table_->verticalHeader()->setDefaultSectionSize(QFontMetrics(results_table_->font()).height() + 8);
    results_table_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    results_table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* hh = results_table_->horizontalHeader();
    // Qt's own sorting is off, so the header has to be made clickable here; without it
    // sectionClicked would not come and sortResults() would not run.
    hh->setSectionsClickable(true);
    hh->setHighlightSections(false);
    hh->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    hh->setStretchLastSection(false);
    const std::vector<int> widths = initial_column_widths(hh);
    for (int i = 0; i < static_cast<int>(COLUMNS.size()); ++i) {
        hh->resizeSection(i, widths[i]);
        // The subject takes up the width the other columns leave, and the user cannot drag it. Its
        // stored width therefore matters just for the starting width of the table, which is summed
        // up further down.
        hh->setSectionResizeMode(i, std::string(COLUMNS[i].id) == "subject" ? QHeaderView::Stretch
                                                                              : QHeaderView::Interactive);
    }
    // Leaves room for eight row heights, header included, when the window is made small.
    results_table_->setMinimumHeight(results_table_->verticalHeader()->defaultSectionSize() * 8);
    // Widths the user gives the columns are kept for the next start.
    auto* save_widths = new QTimer(this);
    // Dragging a column edge sends a signal for every small step, and each one restarts the timer.
    // A drag of one second is thus written once, 400 ms after its last step. The connections are
    // made after the resizing above, so those calls do not start the timer.
    save_widths->setSingleShot(true);
    save_widths->setInterval(400);
    connect(save_widths, &QTimer::timeout, this, [this] { saveColumnWidths(); });
    connect(hh, &QHeaderView::sectionResized, save_widths, [save_widths] { save_widths->start(); });
    connect(hh, &QHeaderView::sectionClicked, this, [this](int section) {
        if (section >= 0 && section < static_cast<int>(COLUMNS.size())) sortResults(COLUMNS[section].id);
    });
    // setModel() gives the table a new selection model, so this connection has to come after it
    // and must be made again if the model is ever replaced.
    connect(results_table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { onResultSelected(); });
    // The index is just checked, not passed on: the first click of the two has already selected
    // the row.
    connect(results_table_, &QTableView::doubleClicked, this, [this](const QModelIndex& idx) {
        if (idx.isValid()) openOriginalMail();
    });

    auto* right = new QWidget(results_split_);
    auto* rv = new QVBoxLayout(right);
    rv->setContentsMargins(10, 0, 0, 0);
    rv->setSpacing(0);
    preview_header_ = new QLabel(QStringLiteral("Keine Mail ausgewählt"), right);
    preview_header_->setObjectName("preview_header");
    QFont hf("Segoe UI", 10);
    hf.setBold(true);
    preview_header_->setFont(hf);
    preview_header_->setWordWrap(true);
    preview_header_->setTextFormat(Qt::PlainText);  // a Subject is never markup
    preview_header_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rv->addWidget(preview_header_);
    rv->addSpacing(2);
    preview_meta_ = hint_label(QString(), right);
    preview_meta_->setObjectName("preview_meta");
    preview_meta_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    preview_meta_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    preview_meta_->setTextFormat(Qt::PlainText);
    rv->addWidget(preview_meta_);
    rv->addSpacing(8);
    preview_text_ = new QPlainTextEdit(right);
    preview_text_->setObjectName("preview_text");
    preview_text_->setReadOnly(true);
    preview_text_->setUndoRedoEnabled(false);  // no second copy of a large body
    preview_text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Breaks between words where possible, and inside a word when it is wider than the pane, as
    // with long web addresses.
    preview_text_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    preview_text_->setMinimumHeight(QFontMetrics(preview_text_->font()).lineSpacing() * 8);
    rv->addWidget(preview_text_, 1);
    rv->addSpacing(8);

    auto* att = new QHBoxLayout;
    att->setSpacing(6);
    att->addWidget(new QLabel(QStringLiteral("Anhänge:"), right));
    attachment_combo_ = new QComboBox(right);
    attachment_combo_->setObjectName("attachment_combo");
    attachment_combo_->setEditable(false);
    // 28 characters where there is room; narrower rather than squeezing the result table.
    attachment_combo_->setMinimumWidth(char_width(attachment_combo_, 12) + 20);
    attachment_combo_->setMaximumWidth(char_width(attachment_combo_, 28) + 20);
    attachment_combo_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    att->addWidget(attachment_combo_, 1);
    auto* attachment_open_button = new QPushButton(QStringLiteral("Ö&ffnen"), right);
    attachment_open_button->setObjectName("attachment_open_button");
    att->addWidget(attachment_open_button);
    auto* attachment_save_button = new QPushButton(QStringLiteral("Speichern &unter…"), right);
    attachment_save_button->setObjectName("attachment_save_button");
    att->addWidget(attachment_save_button);
    att->addStretch(1);
    rv->addLayout(att);
    rv->addSpacing(8);

    auto* open_mail_button = new QPushButton(QStringLiteral("&Original-Mail öffnen"), right);
    open_mail_button->setObjectName("open_mail_button");
    rv->addWidget(open_mail_button, 0, Qt::AlignLeft);
    rv->addSpacing(6);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(6);
    auto* integrity_button = new QPushButton(QStringLiteral("Integ&rität prüfen"), right);
    integrity_button->setObjectName("integrity_button");
    actions->addWidget(integrity_button);
    auto* restore_button = new QPushButton(QStringLiteral("In Postfach &wiederherstellen"), right);
    restore_button->setObjectName("restore_button");
    actions->addWidget(restore_button);
    actions->addStretch(1);
    rv->addLayout(actions);
    rv->addSpacing(4);
    integrity_label_ = hint_label(QString(), right);
    integrity_label_->setObjectName("integrity_label");
    integrity_label_->setWordWrap(true);
    rv->addWidget(integrity_label_);

    // Both widgets already have the splitter as parent. Adding them in this order puts the table
    // at index 0 and the preview at 1, which the stretch factors and sizes below rely on.
    results_split_->addWidget(results_table_);
    results_split_->addWidget(right);
    results_split_->setStretchFactor(0, 2);
    results_split_->setStretchFactor(1, 3);
    // The table starts at the width of its columns (at most 60 % of the window), the preview
    // takes the rest; extra width later goes 2 : 3.
    int table_width = 0;
    for (int i = 0; i < static_cast<int>(COLUMNS.size()); ++i) table_width += widths[i];
    // The vertical scroll bar is permanently shown, so its width is part of what the columns need.
    table_width += results_table_->verticalScrollBar()->sizeHint().width() + 4;
    // The window may not have its final size yet, hence the floor of 600. Example: a window of 980
    // gives 960; columns of 680 plus the scroll bar exceed 60 % of that, so the table gets 576 and
    // the preview 384.
    const int total = std::max(window()->width() - 20, 600);
    const int left = std::min(table_width, total * 60 / 100);
    results_split_->setSizes({left, total - left});
    grid->addWidget(results_split_, 4, 0);
    grid->setRowStretch(4, 1);
    grid->setColumnStretch(0, 1);

    // activated comes from a choice by the user, not from code that changes the box. Picking the
    // same profile again repeats the search.
    connect(profile_combo_, &QComboBox::activated, this, [this] { searchArchive(); });
    connect(rebuild_index_button_, &QPushButton::clicked, this, [this] { rebuildIndex(); });
    connect(search_button_, &QPushButton::clicked, this, [this] { searchArchive(); });
    connect(reset_button_, &QPushButton::clicked, this, [this] { resetSearchFilters(); });
    connect(attachment_open_button, &QPushButton::clicked, this, [this] { openSelectedAttachment(); });
    connect(attachment_save_button, &QPushButton::clicked, this, [this] { saveSelectedAttachment(); });
    connect(open_mail_button, &QPushButton::clicked, this, [this] { openOriginalMail(); });
    connect(integrity_button, &QPushButton::clicked, this, [this] { checkIntegritySelected(); });
    connect(restore_button, &QPushButton::clicked, this, [this] { restoreSelectedToMailbox(); });
}

// Reads the profile folders anew and keeps the chosen entry by its text, since its position may
// have shifted. It starts no search, so the table keeps its rows.
void ArchiveBrowser::refreshProfileCombo() {
    if (!profile_combo_) return;
    const QString current = profile_combo_->currentText();
    QStringList entries{QString::fromUtf8(ALL_PROFILES)};
    for (const auto& n : all_profile_names()) entries << QString::fromStdString(n);
    // Clearing and refilling would otherwise report changes of the current entry that nobody made.
    const QSignalBlocker block(profile_combo_);
    profile_combo_->clear();
    profile_combo_->addItems(entries);
    const int i = entries.indexOf(current);
    // A profile that is gone, or the empty text on the first call, is not found and falls back to
    // entry 0, all profiles.
    profile_combo_->setCurrentIndex(i >= 0 ? i : 0);
}

// Returns nothing for text that is not a real calendar date. Spaces around it and single digits
// are accepted: " 2024-1-5 " becomes 2024-01-05. "2024-02-30" fits the pattern but fails the ok()
// test.
std::optional<engine::Date> ArchiveBrowser::parseFilterDate(const std::string& value) {
    static const QRegularExpression re(QStringLiteral("^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})$"));
    const auto m = re.match(QString::fromStdString(tavolin::trim(value)));
    if (!m.hasMatch()) return std::nullopt;
    const engine::Date d{std::chrono::year(m.captured(1).toInt()), std::chrono::month(m.captured(2).toUInt()),
                         std::chrono::day(m.captured(3).toUInt())};
    if (!d.ok() || d.year() < std::chrono::year(1)) return std::nullopt;  // no year 0
    return d;
}

// Checks the input at once and leaves the reading to the worker. Until its answer arrives,
// results_ and the sort state stay as they were, so the table can still be used.
void ArchiveBrowser::searchArchive() {
    if (!profile_combo_) return;
    const QString selected = profile_combo_->currentText();
    // The box has no text before it is first filled; there is nothing to search then, and the
    // table is emptied.
    if (selected.isEmpty()) {
        results_.clear();
        renderResults();
        return;
    }

    // at() throws for a key that buildView() did not create, instead of quietly adding an empty
    // field.
    auto field = [this](const char* key) { return tavolin::trim(search_fields_.at(key)->text().toStdString()); };
    const std::string from_text = field("date_from");
    const std::string to_text = field("date_to");
    std::optional<engine::Date> date_from, date_to;
    // An empty date field means no limit on that side. Text that is not a date stops the search
    // before anything has changed, so the earlier result stays in view.
    if (!from_text.empty()) {
        date_from = parseFilterDate(from_text);
        if (!date_from) {
            prompts_->show_error(this, QStringLiteral("Ungültige Eingabe"),
                                 QStringLiteral("Bitte das Von-Datum als JJJJ-MM-TT eingeben."));
            return;
        }
    }
    if (!to_text.empty()) {
        date_to = parseFilterDate(to_text);
        if (!date_to) {
            prompts_->show_error(this, QStringLiteral("Ungültige Eingabe"),
                                 QStringLiteral("Bitte das Bis-Datum als JJJJ-MM-TT eingeben."));
            return;
        }
    }

    engine::SearchQuery q;
    q.contact = field("contact");
    q.email = field("email");
    q.subject = field("subject");
    q.fulltext = field("fulltext");
    q.date_from = date_from;
    q.date_to = date_to;
    q.only_with_attachments = only_attachments_check_->isChecked();
    q.attachment_text = attachment_text_check_->isChecked();

    std::vector<std::string> names;
    // The choice is recognised by its displayed text, so it must be compared with the same
    // constant that refreshProfileCombo() puts in.
    if (selected == QString::fromUtf8(ALL_PROFILES))
        names = all_profile_names();
    else
        names = {selected.toStdString()};
    std::vector<std::pair<std::string, fs::path>> profiles;
    for (auto& n : names) profiles.emplace_back(n, profile_dir_of(n));

    // The index is read on a worker; the table keeps the previous answer until this one comes.
    status_label_->setText(QStringLiteral("Suche läuft …"));
    worker_->search(std::move(profiles), std::move(q), [this](SearchOutcome outcome) {
        // The status is worked out first, because the next line moves the rows out of the outcome.
        const QString status = search_status(outcome);
        results_ = std::move(outcome.rows);
        // Nothing is sorted here: the rows stay in the order the worker delivers, and these two
        // values set the header to a down arrow on the date. A first click on that column then
        // turns it to ascending.
        sort_column_ = "date";
        sort_reverse_ = true;
        renderResults();
        status_label_->setText(status);
        // renderResults() clears the preview just when something was selected; this call also
        // covers the other case and drops a preview still being loaded.
        clearPreview();
    });
}

bool ArchiveBrowser::busy() const {
    // True while an index refresh, a search or a preview is under way; the last two are asked of
    // the worker, so no flag of their own can go stale here.
    return refreshing_ || (worker_ && (worker_->searching() || worker_->loading_preview()));
}

void ArchiveBrowser::focusSearch() {
    QLineEdit* first = search_fields_.at("contact");
    // The window is activated first, since a field gets the keyboard only in the active window.
    // Selecting its text lets the next key replace the old term.
    window()->activateWindow();
    first->setFocus(Qt::ShortcutFocusReason);
    first->selectAll();
}

void ArchiveBrowser::applyThemeColors(bool dark) {
    preview_text_->setStyleSheet(QStringLiteral("QPlainTextEdit { background-color: %1; color: %2; }")
                                     .arg(dark ? TEXT_BG_DARK : "white", dark ? TEXT_FG_DARK : "black"));
}

void ArchiveBrowser::resetSearchFilters() {
    // Clearing a field does not count as pressing Enter, so one search runs at the end and not one
    // per field. The chosen profile is left alone.
    for (auto& [key, e] : search_fields_) e->clear();
    only_attachments_check_->setChecked(false);
    attachment_text_check_->setChecked(true);
    searchArchive();
}

// Sorts the rows already in memory without a new search. A new column starts ascending, a second
// click on the same one turns it round; an unknown id changes nothing.
void ArchiveBrowser::sortResults(const std::string& column) {
    const auto it = std::find_if(COLUMNS.begin(), COLUMNS.end(), [&](const ColumnSpec& c) { return column == c.id; });
    if (it == COLUMNS.end()) return;
    if (sort_column_ == column) {
        sort_reverse_ = !sort_reverse_;
    } else {
        sort_column_ = column;
        sort_reverse_ = false;
    }
    const std::string key = it->sort_key;
    const bool rev = sort_reverse_;
    if (key == "has_attachments") {
        // Equal rows keep their present order, so sorting by subject and then by contact lists
        // each contact's mails by subject. Descending order uses ">" and does not reverse the
        // list, which would also turn round the equal rows.
        std::stable_sort(results_.begin(), results_.end(), [rev](const ResultRow& a, const ResultRow& b) {
            return rev ? a.has_attachments > b.has_attachments : a.has_attachments < b.has_attachments;
        });
    } else {
        std::stable_sort(results_.begin(), results_.end(),
                         [rev, &key](const ResultRow& a, const ResultRow& b) {
                             const auto& ka = text_key(a, key);
                             const auto& kb = text_key(b, key);
                             // std::string compares byte by byte, which for UTF-8 is code-point
                             // order: "Z" comes before "a", and "Ä" after "z". Rows without a date
                             // count as empty text and come first when ascending.
                             return rev ? ka > kb : ka < kb;
                         });
    }
    // The row numbers have changed, so the cells are built again and the selection is given up.
    renderResults();
}

void ArchiveBrowser::renderResults() {
    // The reset drops the selection; the preview is emptied through the selection handler.
    const bool had_selection = results_table_ && results_table_->selectionModel()->hasSelection();
    // The selection has to be read before this call, because afterwards it is gone.
    results_model_->reload();
    // selected_ is a copy that outlives the reset, so it is tested too; otherwise the preview
    // could go on showing a mail that is no longer marked in the table.
    if (had_selection || selected_) clearPreview();
}

// Fills the header lines at once from the row and gets body and attachments from the worker. With
// no row selected, or a number outside results_, the preview is emptied.
void ArchiveBrowser::onResultSelected() {
    const auto sel = results_table_->selectionModel()->selectedRows();
    if (sel.isEmpty()) {
        clearPreview();
        return;
    }
    const int row = results_model_->data(sel.first(), Qt::UserRole).toString().toInt();
    if (row < 0 || row >= static_cast<int>(results_.size())) {
        clearPreview();
        return;
    }
    // A copy, not a reference into results_: a new search or a sort replaces or moves the rows
    // while the preview still needs this one.
    selected_ = results_[row];
    // The verdict shown here belongs to the mail selected before.
    integrity_label_->clear();
    const ResultRow& r = *selected_;

    preview_header_->setText(r.subject.empty() ? QStringLiteral("(kein Betreff)") : QString::fromStdString(r.subject));
    // The three values go in with one arg() call, which fills all places in a single pass. With
    // chained calls, a sender containing "%2" would be taken for a place to fill.
    preview_meta_->setText(QStringLiteral("Von: %1\nAn: %2\nDatum: %3")
                              .arg(field_or_dash(r.sender), field_or_dash(r.recipient), field_or_dash(r.mail_date)));
    if (!r.attachment_hits.empty()) {
        QStringList names;
        for (const auto& n : r.attachment_hits) names << QString::fromStdString(n);
        preview_meta_->setText(preview_meta_->text() + QStringLiteral("\nTreffer in: ") + names.join(QStringLiteral(", ")));
    }

    // A large mail takes a while to decode; the window stays usable meanwhile.
    setPreviewText(QStringLiteral("Lade Vorschau …"));
    // The list is emptied before loading starts, so the attachments of the previous mail are not
    // offered beside the new header.
    attachments_.clear();
    attachment_combo_->clear();
    attachment_combo_->setCurrentIndex(-1);
    worker_->load_preview(tavolin::u8path(r.path), [this](PreviewContent content) {
        setPreviewText(content.body);
        // attachments_ and the box are filled from the same list in the same order, so the
        // position in the box is also the index in attachments_.
        attachments_ = std::move(content.attachments);
        attachment_combo_->clear();
        QStringList names;
        for (const auto& n : attachments_) names << QString::fromStdString(n);
        attachment_combo_->addItems(names);
        // The first attachment is preselected; -1 leaves the box without a choice when the mail
        // has none.
        attachment_combo_->setCurrentIndex(names.isEmpty() ? -1 : 0);
    });
}

void ArchiveBrowser::setPreviewText(const QString& text) {
    preview_text_->setReadOnly(false);
    preview_text_->clear();
    // Plain text shows HTML in a body as it is written and does not render it.
    preview_text_->setPlainText(text);
    preview_text_->setReadOnly(true);
}

// Called by the timer after the last change of a width. The widths are stored by position in the
// order of COLUMNS, as initial_column_widths() reads them. A failed save is swallowed, since the
// function is noexcept and an escaping exception would end the program.
void ArchiveBrowser::saveColumnWidths() noexcept {
    if (!results_table_) return;
    std::vector<int> widths;
    for (int i = 0; i < static_cast<int>(COLUMNS.size()); ++i)
        widths.push_back(results_table_->horizontalHeader()->sectionSize(i));
    try {
        app_settings::save_result_column_widths(widths);
    } catch (...) {
        // Only a convenience: the next start uses the standard widths.
    }
}

void ArchiveBrowser::clearPreview() {
    // The pending load is given up first, so that a late answer does not fill the pane again after
    // it has been emptied.
    if (worker_) worker_->forget_preview();
    selected_.reset();
    attachments_.clear();
    // Without the preview widgets, just the stored selection and attachments are reset.
    if (!preview_header_) return;
    preview_header_->setText(QStringLiteral("Keine Mail ausgewählt"));
    preview_meta_->clear();
    preview_text_->clear();
    preview_text_->setReadOnly(true);
    attachment_combo_->clear();
    attachment_combo_->setCurrentIndex(-1);
    integrity_label_->clear();
    // An integrity verdict brings its own colour, so the label gets the hint colour back for the
    // next text.
    integrity_label_->setStyleSheet(QStringLiteral("color: %1;").arg(HINT_COLOR));
}

}  // namespace gui
