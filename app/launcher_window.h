// The launcher window: the user pastes the Nadiro cookie into `box` and
// presses the button, which saves it and starts the connector (see
// Launcher). The window only shows things; the work is done by Launcher.
// While drafts are in flight it grows downward to show their rows in full
// (up to kRowsInFull of them) and shrinks back when they end.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "draft_progress.h"
#include "launcher.h"

class QMessageBox;

namespace gadri::app {

class App : public QWidget {
    Q_OBJECT

  public:
    explicit App(LauncherOptions options, QWidget* parent = nullptr);

    QPlainTextEdit* const box;        // the cookie as the user pasted it
    QLabel* const status;             // one line of state for the user
    DraftProgressList* const drafts;  // the drafts in flight, under the status

    // The started server, or null until the first successful start.
    const connector::Server* server() const { return launcher_.server(); }

  public slots:
    // The button's action: save the box's text, point the process at the
    // file, start the server once, and say so.
    void start();

  signals:
    // The user closed the window.
    void closed();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // One notice at a time. A failure of the button's action holds the
    // window until it is read; the settings notice at start does not, so
    // that the cookie can be pasted while it is open.
    void show_failure(const QString& text, Qt::WindowModality modality = Qt::WindowModal);

    // Fits the window's height to the drafts' rows: the room they ask for
    // below the status line while any are in flight, the height it had
    // before once none are.
    void fit_to_drafts();

    Launcher launcher_;
    QPointer<QMessageBox> notice_;
    std::optional<int> resting_height_;  // the height before the drafts' rows grew it
};

}  // namespace gadri::app
