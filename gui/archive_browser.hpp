#pragma once
// The archive browser: profile selector, search filters, the result table, the preview and
// the actions on the selected mail (open, integrity, restore, attachments), and the index
// refresh. The index and the mail files are read on workers (BrowserWorker).
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/app.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTableView;

namespace gui {

class BrowserWorker;
class ResultsModel;
class RestoreDialog;

class ArchiveBrowser : public QWidget {
    Q_OBJECT

public:
    explicit ArchiveBrowser(std::shared_ptr<UiPrompts> prompts, QWidget* parent = nullptr);
    ~ArchiveBrowser() override;

    static const std::vector<ColumnSpec> COLUMNS;

    // Empty or a valid YYYY-MM-DD (one or two digits for month and day); nullopt otherwise.
    static std::optional<engine::Date> parseFilterDate(const std::string& value);

    // A search, the preview or an index refresh is still being read on a worker.
    bool busy() const;
    // The mail whose preview is shown, if any.
    const std::optional<ResultRow>& selectedResult() const { return selected_; }

    // Sorts the results by a column id; the same column again reverses the order.
    void sortResults(const std::string& column);
    // The restore dialog for one mail with the folders of its mailbox.
    void showRestoreDialog(const fs::path& profile_dir, const fs::path& path, const QString& subject,
                           const QString& default_folder, const std::vector<std::string>& folders);
    void applyThemeColors(bool dark);
    // Keeps the column widths for the next start.
    void saveColumnWidths() noexcept;

public slots:
    // The profile selector follows the profile folders.
    void refreshProfileCombo();
    void searchArchive();
    void resetSearchFilters();
    void rebuildIndex();
    void focusSearch();

private:
    void buildView();
    void renderResults();
    void onResultSelected();
    void clearPreview();
    void setPreviewText(const QString& text);
    void setRefreshing(bool on);
    void openOriginalMail();
    void checkIntegritySelected();
    void restoreSelectedToMailbox();
    void openSelectedAttachment();
    void saveSelectedAttachment();
    void shellOpen(const fs::path& p);

    friend class ResultsModel;

    std::shared_ptr<UiPrompts> prompts_;
    std::vector<ResultRow> results_;
    std::string sort_column_ = "date";
    bool sort_reverse_ = true;
    std::optional<ResultRow> selected_;
    std::vector<std::string> attachments_;
    bool refreshing_ = false;

    QComboBox* profile_combo_ = nullptr;
    QPushButton* rebuild_index_button_ = nullptr;
    QProgressBar* refresh_bar_ = nullptr;
    QLabel* status_label_ = nullptr;
    std::map<std::string, QLineEdit*> search_fields_;  // contact, email, subject, fulltext, date_from, date_to
    QCheckBox* only_attachments_check_ = nullptr;
    QCheckBox* attachment_text_check_ = nullptr;
    QPushButton* search_button_ = nullptr;
    QPushButton* reset_button_ = nullptr;
    QSplitter* results_split_ = nullptr;
    QTableView* results_table_ = nullptr;
    ResultsModel* results_model_ = nullptr;
    BrowserWorker* worker_ = nullptr;
    QLabel* preview_header_ = nullptr;
    QLabel* preview_meta_ = nullptr;
    QPlainTextEdit* preview_text_ = nullptr;
    QComboBox* attachment_combo_ = nullptr;
    QLabel* integrity_label_ = nullptr;
    QPointer<RestoreDialog> restore_dialog_;
};

}  // namespace gui
