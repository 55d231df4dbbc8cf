#pragma once
// The dialogs of the update check: the offer of a newer version and the download's progress.
#include <QDialog>

#include "update_client/update_client.hpp"

class QLabel;
class QProgressBar;

namespace gui {

// "Eine neue Version ist verfügbar": skip this version, later, or update now. Closing it is
// "Später".
class UpdateOfferDialog : public QDialog {
    Q_OBJECT

public:
    UpdateOfferDialog(const update_client::UpdateInfo& info, QWidget* parent);

signals:
    void skipRequested();
    void updateRequested();
};

// The installer download: a bar of 0–100 % and the bytes so far. The user cannot close it,
// neither by the close button nor by Escape; only finish() does.
class DownloadProgressDialog : public QDialog {
    Q_OBJECT

public:
    explicit DownloadProgressDialog(QWidget* parent);

    void setPercent(int percent);
    void setBytesText(const QString& text);
    void finish();
    void reject() override;

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    QProgressBar* bar_;
    QLabel* bytes_;
    bool may_close_ = false;
};

}  // namespace gui
