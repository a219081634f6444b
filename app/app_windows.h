// The launcher window on Windows, a native Win32 view of the same Launcher
// as the Qt window on Linux: the user pastes the Nadiro cookie into the box
// and presses the button, which saves it and starts the connector. The view
// only shows things; the work is done by Launcher, and the progress rows say
// what DraftRows says.
//
// Sizes are given at 96 DPI and scaled to the window's monitor; the program
// declares itself per-monitor DPI aware in its manifest, and the window
// takes new fonts and sizes when it moves to a monitor of another scale.
// Every text crosses into Win32 as UTF-16.
//
// While drafts are in flight the window grows downward to show their rows
// in full (up to kRowsInFull of them; further rows scroll) and shrinks back
// to the height it had before once they end. Nothing above the rows moves.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "draft_rows.h"
#include "launcher.h"

namespace gadri::app {

// The window's class name, for the window test.
inline constexpr const wchar_t* kWindowClass = L"GadriNadiroConnectorLauncher";

class App {
  public:
    explicit App(LauncherOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Creates and shows the window; false when the system refuses.
    bool create(int show_command);

    // Runs the message loop until the window is closed; the exit code.
    int run();

    // The started server, or null until the first successful start.
    const connector::Server* server() const { return launcher_.server(); }

  private:
    struct Fonts;
    struct RowControls {
        HWND name = nullptr;
        HWND stage = nullptr;
        HWND bar = nullptr;
        HWND figures = nullptr;
    };

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l);
    static LRESULT CALLBACK rows_proc(HWND window, UINT message, WPARAM w, LPARAM l);
    static LRESULT CALLBACK notice_proc(HWND window, UINT message, WPARAM w, LPARAM l);
    LRESULT handle(UINT message, WPARAM w, LPARAM l);

    // At 96 DPI to the window's DPI.
    int px(int at_96) const;
    void create_controls();
    // Fonts for the window's DPI, handed to every control.
    void take_dpi(UINT dpi);
    // The box's size for 60 characters by 10 lines of its font.
    SIZE measure_box();
    void layout();
    void paint_heading(HDC dc);

    // The button's action.
    void start();

    // One notice at a time. A failure of the button's action holds the
    // window until it is read; the settings notice at start does not, so
    // that the cookie can be pasted while it is open.
    void show_notice(const std::string& text, bool hold_window);
    void layout_notice();
    void close_notice();

    // Draft reports, queued by run threads and taken in on the window's.
    void queue_report(RunReport report);
    void take_reports();
    void sync_rows();
    void layout_rows();
    // One row's height at the window's DPI.
    int row_height(HDC dc);
    // Fits the window's height to the rows: the room they ask for below the
    // status line while any are in flight, the height it had before once
    // none are.
    void fit_to_rows();
    void scroll_rows(int to);

    Launcher launcher_;
    UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
    std::unique_ptr<Fonts> fonts_;

    HWND window_ = nullptr;
    HWND box_ = nullptr;
    HWND button_ = nullptr;
    HWND status_ = nullptr;
    HWND rows_panel_ = nullptr;
    RECT heading_rect_{};
    SIZE box_size_{};

    HWND notice_ = nullptr;
    HWND notice_text_ = nullptr;
    HWND notice_icon_ = nullptr;
    HWND notice_ok_ = nullptr;
    std::wstring notice_message_;

    std::mutex reports_mutex_;
    std::deque<RunReport> reports_;
    DraftRows model_;
    std::map<std::uint64_t, RowControls> row_controls_;
    int rows_scroll_ = 0;
    int rows_top_ = 0;                   // where the rows' panel starts
    std::optional<int> resting_height_;  // the client height before the rows grew it
};

}  // namespace gadri::app
