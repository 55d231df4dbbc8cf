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
#include "gui/browser_worker.hpp"

namespace gui {

const std::vector<ColumnSpec> App::_COLUMNS = {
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
    explicit ResultsModel(App* app) : QAbstractTableModel(app), app_(app) {}

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(cells_.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(App::_COLUMNS.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= static_cast<int>(cells_.size())) return {};
        if (role == Qt::TextAlignmentRole) return int(Qt::AlignLeft | Qt::AlignVCenter);
        if (role == Qt::UserRole) return QString::number(index.row());  // the row's identifier
        if (role != Qt::DisplayRole) return {};
        return cells_[index.row()][index.column()];
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || section < 0 || section >= static_cast<int>(App::_COLUMNS.size()))
            return QAbstractTableModel::headerData(section, orientation, role);
        if (role == Qt::TextAlignmentRole) return int(Qt::AlignLeft | Qt::AlignVCenter);
        if (role != Qt::DisplayRole) return {};
        const ColumnSpec& c = App::_COLUMNS[section];
        QString h = QString::fromUtf8(c.heading);
        if (app_->_sort_column == c.id) h += app_->_sort_reverse ? QStringLiteral(" ▼") : QStringLiteral(" ▲");
        return h;
    }

    void reload() {
        beginResetModel();
        cells_.clear();
        cells_.reserve(app_->_current_results.size());
        for (const auto& r : app_->_current_results) {
            cells_.push_back({QString::fromStdString(r.mail_date.value_or("")), QString::fromStdString(r.profile),
                              QString::fromStdString(r.contact), QString::fromStdString(r.subject),
                              r.has_attachments == 1 ? QStringLiteral("✓") : QString()});
        }
        endResetModel();
        emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
    }

private:
    App* app_;
    std::vector<std::array<QString, 5>> cells_;
};

namespace {

// The stored widths when there is one sane width per column, else the table layout's; never
// narrower than the heading with its sort arrow.
std::vector<int> initial_column_widths(const QHeaderView* hh) {
    const auto& cols = App::_COLUMNS;
    std::vector<int> widths;
    try {
        widths = app_settings::get_result_column_widths();
    } catch (...) {
    }
    if (widths.size() != cols.size()) widths.clear();
    const QFontMetrics fm(hh->font());
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const int heading = fm.horizontalAdvance(QString::fromUtf8(cols[i].heading) + QStringLiteral(" ▼")) + 14;
        int w = widths.empty() ? cols[i].width : widths[i];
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

void App::_build_archive_view() {
    auto* view = new QWidget(centralWidget());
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
    archive_profile_combo = new QComboBox(view);
    profile_label->setBuddy(archive_profile_combo);
    archive_profile_combo->setObjectName("archive_profile_combo");
    archive_profile_combo->setEditable(false);
    archive_profile_combo->setFixedWidth(char_width(archive_profile_combo, 24) + 20);
    sel->addWidget(archive_profile_combo);
    sel->addSpacing(16);
    rebuild_index_button = new QPushButton(QStringLiteral("&Index aktualisieren"), view);
    sel->addWidget(rebuild_index_button);
    sel->addSpacing(16);
    archive_status_label = hint_label(QString(), view);
    archive_status_label->setObjectName("archive_status_label");
    sel->addWidget(archive_status_label, 1);
    grid->addLayout(sel, 0, 0);
    grid->setRowMinimumHeight(1, 8);

    // Rows 2: filters.
    auto* filters = new QVBoxLayout;
    filters->setSpacing(0);
    auto entry = [&](const char* key, int chars) {
        auto* e = new QLineEdit(view);
        e->setObjectName(QStringLiteral("search_%1").arg(key));
        // Digits are wider than the average glyph: a date field must show "2024-01-01" whole.
        e->setFixedWidth(std::max(char_width(e, chars),
                                  QFontMetrics(e->font()).horizontalAdvance(QStringLiteral("2024-01-01")) + 24));
        connect(e, &QLineEdit::returnPressed, this, [this] { _search_archive_clicked(); });
        search_vars[key] = e;
        return e;
    };
    auto* line1 = new QHBoxLayout;
    line1->setSpacing(0);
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
        l->setBuddy(search_vars[field.first]);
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
    from_label->setBuddy(search_vars["date_from"]);
    line2->addSpacing(12);
    line2->addWidget(new QLabel(QStringLiteral("Bis:"), view));
    line2->addSpacing(4);
    line2->addWidget(entry("date_to", 10));
    line2->addSpacing(12);
    only_attachments_check = new QCheckBox(QStringLiteral("Nur mit &Anhang"), view);
    line2->addWidget(only_attachments_check);
    line2->addSpacing(12);
    search_button = new QPushButton(QStringLiteral("&Suchen"), view);
    line2->addWidget(search_button);
    line2->addSpacing(6);
    reset_button = new QPushButton(QStringLiteral("&Zurücksetzen"), view);
    line2->addWidget(reset_button);
    line2->addStretch(1);
    filters->addLayout(line2);
    filters->addSpacing(4);
    search_tip_label = hint_label(
        QStringLiteral("Tipp Kontakt/E-Mail: mehrere Wörter = UND-Suche, \"-Wort\" schließt aus, z.B. Kontakt "
                       "\"Lomberg\" + E-Mail \"AOK -Jobcenter\""),
        view);
    // Belongs to the full-text field; beside the other filters it would widen the window
    // past its minimum size.
    attachment_text_check = new QCheckBox(QStringLiteral("auch in Anhängen suchen"), view);
    attachment_text_check->setObjectName("attachment_text_check");
    attachment_text_check->setChecked(true);
    filters->addWidget(search_tip_label);
    filters->addSpacing(4);
    filters->addWidget(attachment_text_check);
    grid->addLayout(filters, 2, 0);
    grid->setRowMinimumHeight(3, 8);

    // Row 3: results and preview.
    results_split = new QSplitter(Qt::Horizontal, view);
    results_split->setChildrenCollapsible(false);

    results_table = new QTableView(results_split);
    results_table->setObjectName("results_table");
    results_model = new ResultsModel(this);
    browser_worker = new BrowserWorker(this);
    results_table->setModel(results_model);
    results_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    results_table->setSelectionMode(QAbstractItemView::SingleSelection);
    results_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    results_table->setTabKeyNavigation(false);  // Tab leaves the table; the arrows move in it
    results_table->setShowGrid(false);
    results_table->setAlternatingRowColors(true);
    results_table->setWordWrap(false);
    results_table->setSortingEnabled(false);  // sorting is ours: stable, by code point
    results_table->verticalHeader()->hide();
    results_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    results_table->verticalHeader()->setDefaultSectionSize(QFontMetrics(results_table->font()).height() + 8);
    results_table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    results_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* hh = results_table->horizontalHeader();
    hh->setSectionsClickable(true);
    hh->setHighlightSections(false);
    hh->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    hh->setStretchLastSection(false);
    const std::vector<int> widths = initial_column_widths(hh);
    for (int i = 0; i < static_cast<int>(_COLUMNS.size()); ++i) {
        hh->resizeSection(i, widths[i]);
        hh->setSectionResizeMode(i, std::string(_COLUMNS[i].id) == "subject" ? QHeaderView::Stretch
                                                                              : QHeaderView::Interactive);
    }
    results_table->setMinimumHeight(results_table->verticalHeader()->defaultSectionSize() * 8);
    // Widths the user gives the columns are kept for the next start.
    auto* save_widths = new QTimer(this);
    save_widths->setSingleShot(true);
    save_widths->setInterval(400);
    connect(save_widths, &QTimer::timeout, this, [this] { _save_column_widths(); });
    connect(hh, &QHeaderView::sectionResized, save_widths, [save_widths] { save_widths->start(); });
    connect(hh, &QHeaderView::sectionClicked, this, [this](int section) {
        if (section >= 0 && section < static_cast<int>(_COLUMNS.size())) _sort_results(_COLUMNS[section].id);
    });
    connect(results_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { _on_result_selected(); });
    connect(results_table, &QTableView::doubleClicked, this, [this](const QModelIndex& idx) {
        if (idx.isValid()) _open_original_mail();
    });

    auto* right = new QWidget(results_split);
    auto* rv = new QVBoxLayout(right);
    rv->setContentsMargins(10, 0, 0, 0);
    rv->setSpacing(0);
    preview_header = new QLabel(QStringLiteral("Keine Mail ausgewählt"), right);
    preview_header->setObjectName("preview_header");
    QFont hf("Segoe UI", 10);
    hf.setBold(true);
    preview_header->setFont(hf);
    preview_header->setWordWrap(true);
    preview_header->setTextFormat(Qt::PlainText);  // a Subject is never markup
    preview_header->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rv->addWidget(preview_header);
    rv->addSpacing(2);
    preview_meta = hint_label(QString(), right);
    preview_meta->setObjectName("preview_meta");
    preview_meta->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    preview_meta->setTextInteractionFlags(Qt::TextSelectableByMouse);
    preview_meta->setTextFormat(Qt::PlainText);
    rv->addWidget(preview_meta);
    rv->addSpacing(8);
    preview_text = new QPlainTextEdit(right);
    preview_text->setObjectName("preview_text");
    preview_text->setReadOnly(true);
    preview_text->setUndoRedoEnabled(false);  // no second copy of a large body
    preview_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    preview_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    preview_text->setMinimumHeight(QFontMetrics(preview_text->font()).lineSpacing() * 8);
    rv->addWidget(preview_text, 1);
    rv->addSpacing(8);

    auto* att = new QHBoxLayout;
    att->setSpacing(6);
    att->addWidget(new QLabel(QStringLiteral("Anhänge:"), right));
    attachment_combo = new QComboBox(right);
    attachment_combo->setObjectName("attachment_combo");
    attachment_combo->setEditable(false);
    // 28 characters where there is room; narrower rather than squeezing the result table.
    attachment_combo->setMinimumWidth(char_width(attachment_combo, 12) + 20);
    attachment_combo->setMaximumWidth(char_width(attachment_combo, 28) + 20);
    attachment_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    att->addWidget(attachment_combo, 1);
    attachment_open_button = new QPushButton(QStringLiteral("Ö&ffnen"), right);
    att->addWidget(attachment_open_button);
    attachment_save_button = new QPushButton(QStringLiteral("Speichern &unter…"), right);
    att->addWidget(attachment_save_button);
    att->addStretch(1);
    rv->addLayout(att);
    rv->addSpacing(8);

    open_mail_button = new QPushButton(QStringLiteral("&Original-Mail öffnen"), right);
    rv->addWidget(open_mail_button, 0, Qt::AlignLeft);
    rv->addSpacing(6);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(6);
    integrity_button = new QPushButton(QStringLiteral("Integ&rität prüfen"), right);
    actions->addWidget(integrity_button);
    restore_button = new QPushButton(QStringLiteral("In Postfach &wiederherstellen"), right);
    actions->addWidget(restore_button);
    actions->addStretch(1);
    rv->addLayout(actions);
    rv->addSpacing(4);
    integrity_label = hint_label(QString(), right);
    integrity_label->setObjectName("integrity_label");
    integrity_label->setWordWrap(true);
    rv->addWidget(integrity_label);

    results_split->addWidget(results_table);
    results_split->addWidget(right);
    results_split->setStretchFactor(0, 2);
    results_split->setStretchFactor(1, 3);
    // The table starts at the width of its columns (at most 60 % of the window), the preview
    // takes the rest; extra width later goes 2 : 3.
    int table_width = 0;
    for (int i = 0; i < static_cast<int>(_COLUMNS.size()); ++i) table_width += widths[i];
    table_width += results_table->verticalScrollBar()->sizeHint().width() + 4;
    const int total = std::max(width() - 20, 600);
    const int left = std::min(table_width, total * 60 / 100);
    results_split->setSizes({left, total - left});
    grid->addWidget(results_split, 4, 0);
    grid->setRowStretch(4, 1);
    grid->setColumnStretch(0, 1);

    connect(archive_profile_combo, &QComboBox::activated, this, [this] { _search_archive_clicked(); });
    connect(rebuild_index_button, &QPushButton::clicked, this, [this] { _rebuild_index_clicked(); });
    connect(search_button, &QPushButton::clicked, this, [this] { _search_archive_clicked(); });
    connect(reset_button, &QPushButton::clicked, this, [this] { _reset_search_filters(); });
    connect(attachment_open_button, &QPushButton::clicked, this, [this] { _open_selected_attachment(); });
    connect(attachment_save_button, &QPushButton::clicked, this, [this] { _save_selected_attachment(); });
    connect(open_mail_button, &QPushButton::clicked, this, [this] { _open_original_mail(); });
    connect(integrity_button, &QPushButton::clicked, this, [this] { _check_integrity_selected(); });
    connect(restore_button, &QPushButton::clicked, this, [this] { _restore_selected_to_mailbox(); });
}

std::vector<std::string> App::_all_profile_names() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(PROFILES_DIR(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code dec;
        if (it->is_directory(dec)) names.push_back(tavolin::u8string(it->path().filename()));
    }
    std::sort(names.begin(), names.end());  // byte order of UTF-8 is code point order
    return names;
}

void App::_refresh_archive_profile_combo() {
    if (!archive_profile_combo) return;
    const QString current = archive_profile_combo->currentText();
    QStringList entries{QString::fromUtf8(ALL_PROFILES)};
    for (const auto& n : _all_profile_names()) entries << QString::fromStdString(n);
    const QSignalBlocker block(archive_profile_combo);
    archive_profile_combo->clear();
    archive_profile_combo->addItems(entries);
    const int i = entries.indexOf(current);
    archive_profile_combo->setCurrentIndex(i >= 0 ? i : 0);
}

std::optional<engine::Date> App::_parse_filter_date(const std::string& value) {
    static const QRegularExpression re(QStringLiteral("^([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})$"));
    const auto m = re.match(QString::fromStdString(tavolin::trim(value)));
    if (!m.hasMatch()) return std::nullopt;
    const engine::Date d{std::chrono::year(m.captured(1).toInt()), std::chrono::month(m.captured(2).toUInt()),
                         std::chrono::day(m.captured(3).toUInt())};
    if (!d.ok() || d.year() < std::chrono::year(1)) return std::nullopt;  // no year 0
    return d;
}

void App::_search_archive_clicked() {
    if (!archive_profile_combo) return;
    const QString selected = archive_profile_combo->currentText();
    if (selected.isEmpty()) {
        _current_results.clear();
        _render_results();
        return;
    }

    auto field = [this](const char* key) { return tavolin::trim(search_vars.at(key)->text().toStdString()); };
    const std::string from_text = field("date_from");
    const std::string to_text = field("date_to");
    std::optional<engine::Date> date_from, date_to;
    if (!from_text.empty()) {
        date_from = _parse_filter_date(from_text);
        if (!date_from) {
            prompts().show_error(this, QStringLiteral("Ungültige Eingabe"),
                                 QStringLiteral("Bitte das Von-Datum als JJJJ-MM-TT eingeben."));
            return;
        }
    }
    if (!to_text.empty()) {
        date_to = _parse_filter_date(to_text);
        if (!date_to) {
            prompts().show_error(this, QStringLiteral("Ungültige Eingabe"),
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
    q.only_with_attachments = only_attachments_check->isChecked();
    q.attachment_text = attachment_text_check->isChecked();

    std::vector<std::string> names;
    if (selected == QString::fromUtf8(ALL_PROFILES))
        names = _all_profile_names();
    else
        names = {selected.toStdString()};
    std::vector<std::pair<std::string, fs::path>> profiles;
    for (auto& n : names) profiles.emplace_back(n, profile_dir_of(n));

    // The index is read on a worker; the table keeps the previous answer until this one comes.
    archive_status_label->setText(QStringLiteral("Suche läuft …"));
    browser_worker->search(std::move(profiles), std::move(q), [this](SearchOutcome outcome) {
        const QString status = search_status(outcome);
        _current_results = std::move(outcome.rows);
        _sort_column = "date";
        _sort_reverse = true;
        _render_results();
        archive_status_label->setText(status);
        _clear_preview();
    });
}

bool App::browser_busy() const {
    return browser_worker && (browser_worker->searching() || browser_worker->loading_preview());
}

void App::_reset_search_filters() {
    for (auto& [key, e] : search_vars) e->clear();
    only_attachments_check->setChecked(false);
    attachment_text_check->setChecked(true);
    _search_archive_clicked();
}

void App::_sort_results(const std::string& column) {
    const auto it = std::find_if(_COLUMNS.begin(), _COLUMNS.end(), [&](const ColumnSpec& c) { return column == c.id; });
    if (it == _COLUMNS.end()) return;
    if (_sort_column == column) {
        _sort_reverse = !_sort_reverse;
    } else {
        _sort_column = column;
        _sort_reverse = false;
    }
    const std::string key = it->sort_key;
    const bool rev = _sort_reverse;
    if (key == "has_attachments") {
        std::stable_sort(_current_results.begin(), _current_results.end(), [rev](const ResultRow& a, const ResultRow& b) {
            return rev ? a.has_attachments > b.has_attachments : a.has_attachments < b.has_attachments;
        });
    } else {
        std::stable_sort(_current_results.begin(), _current_results.end(),
                         [rev, &key](const ResultRow& a, const ResultRow& b) {
                             const auto& ka = text_key(a, key);
                             const auto& kb = text_key(b, key);
                             return rev ? ka > kb : ka < kb;
                         });
    }
    _render_results();
}

void App::_render_results() {
    // The reset drops the selection; the preview is emptied through the selection handler.
    const bool had_selection = results_table && results_table->selectionModel()->hasSelection();
    results_model->reload();
    if (had_selection || _selected_result) _clear_preview();
}

void App::_on_result_selected() {
    const auto sel = results_table->selectionModel()->selectedRows();
    if (sel.isEmpty()) {
        _clear_preview();
        return;
    }
    const int row = results_model->data(sel.first(), Qt::UserRole).toString().toInt();
    if (row < 0 || row >= static_cast<int>(_current_results.size())) {
        _clear_preview();
        return;
    }
    _selected_result = _current_results[row];
    integrity_label->clear();
    const ResultRow& r = *_selected_result;

    preview_header->setText(r.subject.empty() ? QStringLiteral("(kein Betreff)") : QString::fromStdString(r.subject));
    preview_meta->setText(QStringLiteral("Von: %1\nAn: %2\nDatum: %3")
                              .arg(field_or_dash(r.sender), field_or_dash(r.recipient), field_or_dash(r.mail_date)));
    if (!r.attachment_hits.empty()) {
        QStringList names;
        for (const auto& n : r.attachment_hits) names << QString::fromStdString(n);
        preview_meta->setText(preview_meta->text() + QStringLiteral("\nTreffer in: ") + names.join(QStringLiteral(", ")));
    }

    // A large mail takes a while to decode; the window stays usable meanwhile.
    set_preview_text(QStringLiteral("Lade Vorschau …"));
    _current_attachments.clear();
    attachment_combo->clear();
    attachment_combo->setCurrentIndex(-1);
    browser_worker->load_preview(tavolin::u8path(r.path), [this](PreviewContent content) {
        set_preview_text(content.body);
        _current_attachments = std::move(content.attachments);
        attachment_combo->clear();
        QStringList names;
        for (const auto& n : _current_attachments) names << QString::fromStdString(n);
        attachment_combo->addItems(names);
        attachment_combo->setCurrentIndex(names.isEmpty() ? -1 : 0);
    });
}

void App::set_preview_text(const QString& text) {
    preview_text->setReadOnly(false);
    preview_text->clear();
    preview_text->setPlainText(text);
    preview_text->setReadOnly(true);
}

void App::_save_column_widths() noexcept {
    if (!results_table) return;
    std::vector<int> widths;
    for (int i = 0; i < static_cast<int>(_COLUMNS.size()); ++i)
        widths.push_back(results_table->horizontalHeader()->sectionSize(i));
    try {
        app_settings::save_result_column_widths(widths);
    } catch (...) {
        // Only a convenience: the next start uses the standard widths.
    }
}

void App::_clear_preview() {
    if (browser_worker) browser_worker->forget_preview();
    _selected_result.reset();
    _current_attachments.clear();
    if (!preview_header) return;
    preview_header->setText(QStringLiteral("Keine Mail ausgewählt"));
    preview_meta->clear();
    preview_text->clear();
    preview_text->setReadOnly(true);
    attachment_combo->clear();
    attachment_combo->setCurrentIndex(-1);
    integrity_label->clear();
    integrity_label->setStyleSheet(QStringLiteral("color: %1;").arg(HINT_COLOR));
}

}  // namespace gui
