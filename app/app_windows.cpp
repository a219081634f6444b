/*
 * The launcher's Win32 window: a box for pasted text, a start button, a status line, a heading the
 * window paints itself in two fonts, a scrolling panel of per-draft progress rows, and a popup
 * notice. create registers three window classes and creates the main window, rows panel and notice
 * with this App as creation data, so owner_of can route each class's procedure back to this
 * object. A click runs start, which hands the box's text to Launcher and shows its status or
 * failure. Draft reports arrive on other threads through queue_report, which only queues them
 * under a mutex and posts a message. On the window's thread, take_reports feeds them to DraftRows,
 * sync_rows mirrors its rows into controls, and fit_to_rows resizes the window.
 */
#include "app_windows.h"

#include <commctrl.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "messages.h"

namespace gadri::app {

namespace {

constexpr const wchar_t* kRowsClass = L"GadriNadiroConnectorDraftRows";
constexpr const wchar_t* kNoticeClass = L"GadriNadiroConnectorNotice";
// Passed as the button's HMENU; handle starts a run only when WM_COMMAND carries this ID in its
// low word together with BN_CLICKED.
constexpr int kButtonId = 101;
// Posted by queue_report only when the queue goes from empty to non-empty.
constexpr UINT kReportsMessage = WM_APP + 1;         // draft reports are queued
// Posted at the end of create, so the notice is shown from run's loop after the window is visible.
constexpr UINT kSettingsNoticeMessage = WM_APP + 2;  // the window is up

// UTF-8 in the program, UTF-16 at every Win32 call. Bad input becomes
// U+FFFD either way.
std::wstring wide(std::string_view utf8) {
    // An empty view returns before the API is called, so a length of zero is never passed to it.
    if (utf8.empty()) return {};
    // Two passes: with a null buffer the call returns the count of UTF-16 units needed, and the
    // second call fills a string of exactly that size; for example, the two bytes of "é" become
    // one unit.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    // The same two passes in the other direction; one UTF-16 unit such as "日" takes three UTF-8
    // bytes.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::wstring replaced(std::wstring text, std::wstring_view from, std::wstring_view to) {
    // The search resumes after the inserted text, so a `to` that contains `from` is not scanned
    // again: when "\n" becomes "\r\n", the next search starts past the new "\n" and the loop ends.
    for (size_t at = 0; (at = text.find(from, at)) != std::wstring::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// An edit control breaks lines at CR LF; the program's texts use LF.
std::wstring with_crlf(std::wstring_view text) {
    // CR LF pairs are first collapsed to LF so they are not doubled: "a\r\nb\nc" becomes "a\nb\nc"
    // and then "a\r\nb\r\nc".
    return replaced(replaced(std::wstring(text), L"\r\n", L"\n"), L"\n", L"\r\n");
}

std::wstring window_text(HWND window) {
    int n = GetWindowTextLengthW(window);
    // One extra unit for the terminator that GetWindowTextW writes.
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    // Shrunk to the count GetWindowTextW reports copying, which leaves out the terminator.
    text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), n + 1)));
    return text;
}

bool installed(const wchar_t* face) {
    LOGFONTW want{};
    want.lfCharSet = DEFAULT_CHARSET;
    // The zero-initialized struct keeps the last slot zero, so a truncated name stays terminated.
    wcsncpy(want.lfFaceName, face, LF_FACESIZE - 1);
    bool found = false;
    HDC dc = GetDC(nullptr);
    EnumFontFamiliesExW(
        dc, &want,
        [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) -> int {
            *reinterpret_cast<bool*>(found) = true;
            return 0;
        },
        reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, dc);
    return found;
}

// The first of `faces` that is installed, or empty.
std::wstring first_installed(std::initializer_list<const wchar_t*> faces) {
    // The list's order is the order of preference.
    for (const wchar_t* face : faces)
        if (installed(face)) return face;
    return {};
}

// A simplified-Chinese face, so that Chinese text is drawn with Chinese
// glyph forms rather than those of whatever face the system links first,
// often a Japanese one.
const std::wstring& chinese_face() {
    // Looked up once, on first use, and shared by every Fonts built later, whatever its DPI.
    static const std::wstring face =
        first_installed({L"Microsoft YaHei UI", L"Microsoft YaHei", L"Noto Sans CJK SC",
                         L"Source Han Sans SC", L"SimSun"});
    return face;
}

HFONT font(const wchar_t* face, int points, UINT dpi, int weight = FW_NORMAL) {
    LOGFONTW f{};
    // A negative height asks for the character height rather than the cell height, in pixels:
    // points × dpi / 72, rounded by MulDiv; 14 points at 96 DPI gives -19, and 9 points at 144 DPI
    // gives -18.
    f.lfHeight = -MulDiv(points, static_cast<int>(dpi), 72);
    f.lfWeight = weight;
    f.lfCharSet = DEFAULT_CHARSET;
    f.lfQuality = CLEARTYPE_QUALITY;
    wcsncpy(f.lfFaceName, face, LF_FACESIZE - 1);
    return CreateFontIndirectW(&f);
}

// The width is the string's extent, and the height is always the font's full tmHeight, so an empty
// string still measures one line. The DC's previous font is selected back before returning.
SIZE text_size(HDC dc, HFONT font, std::wstring_view text) {
    HGDIOBJ old = SelectObject(dc, font);
    SIZE size{};
    GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &size);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    size.cy = tm.tmHeight;
    SelectObject(dc, old);
    return size;
}

void set_font(HWND control, HFONT font) {
    // A control does not take ownership of the font it is given, so the HFONT has to outlive its
    // use; take_dpi keeps the old Fonts alive until every control has the new one.
    if (control) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

template <class T>
T* owner_of(HWND window, UINT message, LPARAM l) {
    // The App pointer passed as lpCreateParams is stored in the window's user data here. Messages
    // that arrive before WM_NCCREATE read zero, so callers get null.
    if (message == WM_NCCREATE) {
        auto* self = static_cast<T*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        return self;
    }
    return reinterpret_cast<T*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// The heading in pieces: each character in the Latin face when that face has
// it, else in the Chinese face.
struct Piece {
    std::wstring text;
    // Borrowed from App::Fonts, which deletes it; a Piece never frees it.
    HFONT font;
};

}  // namespace

// The window's fonts at one DPI.
struct App::Fonts {
    HFONT ui = nullptr;           // labels, button and notice
    HFONT box = nullptr;          // the cookie box: fixed width
    HFONT heading = nullptr;      // Arial, 14 points, bold
    HFONT heading_cjk = nullptr;  // the heading's Chinese fallback, or null

    explicit Fonts(UINT dpi) {
        NONCLIENTMETRICSW metrics{};
        metrics.cbSize = sizeof metrics;
        // The system's message font, scaled for this DPI, so the labels follow the system's dialog
        // text size on each monitor.
        SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi);
        LOGFONTW message = metrics.lfMessageFont;
        // Only the face name is replaced; size and weight stay those of the system font.
        if (!chinese_face().empty())
            wcsncpy(message.lfFaceName, chinese_face().c_str(), LF_FACESIZE - 1);
        ui = CreateFontIndirectW(&message);

        static const std::wstring fixed =
            first_installed({L"Consolas", L"Liberation Mono", L"Courier New"});
        // When no listed face is installed, the name is still passed and GDI picks its closest
        // match.
        box = font(fixed.empty() ? L"Courier New" : fixed.c_str(), 9, dpi);

        // Arial where present, else a face with Arial's metrics.
        static const std::wstring arial = first_installed({L"Arial", L"Liberation Sans", L"Arimo"});
        heading = font(arial.empty() ? L"Arial" : arial.c_str(), 14, dpi, FW_BOLD);
        // Stays null when no Chinese face was found; heading_pieces then draws every character in
        // the Latin face.
        if (!chinese_face().empty()) heading_cjk = font(chinese_face().c_str(), 14, dpi, FW_BOLD);
    }
    // All four are deleted together; a null heading_cjk is skipped.
    ~Fonts() {
        for (HFONT f : {ui, box, heading, heading_cjk})
            if (f) DeleteObject(f);
    }
};

namespace {

std::vector<Piece> heading_pieces(HDC dc, HFONT latin, HFONT cjk) {
    const std::wstring text = wide(messages::kHeading);
    std::vector<WORD> glyphs(text.size());
    // Glyph indices are looked up in the Latin font, which is then deselected so the DC is left as
    // it was.
    HGDIOBJ old = SelectObject(dc, latin);
    GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                     GGI_MARK_NONEXISTING_GLYPHS);
    SelectObject(dc, old);
    std::vector<Piece> pieces;
    for (size_t i = 0; i < text.size(); ++i) {
        // A missing glyph goes to the Chinese font only when one exists. Runs of the same font
        // merge, so "AB中文C" gives three pieces: "AB" in Latin, "中文" in Chinese and "C" in Latin.
        HFONT f = glyphs[i] == 0xFFFF && cjk ? cjk : latin;
        if (pieces.empty() || pieces.back().font != f) pieces.push_back({{}, f});
        pieces.back().text += text[i];
    }
    return pieces;
}

}  // namespace

App::App(LauncherOptions options) : launcher_(std::move(options)) {
    // The callback handed on only calls queue_report, which can be reached from other threads.
    launcher_.watch_drafts([this] {
        return relay_observer([this](RunReport report) { queue_report(std::move(report)); });
    });
}

// Defined here, where Fonts is complete, because unique_ptr<Fonts> needs the complete type to
// delete it.
App::~App() = default;

int App::px(int at_96) const {
    // MulDiv rounds rather than truncates: px(18) is 27 at 144 DPI and 23 at 120 DPI, where the
    // exact value is 22.5.
    return MulDiv(at_96, static_cast<int>(dpi_), USER_DEFAULT_SCREEN_DPI);
}

bool App::create(int show_command) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // The progress class is loaded for the bars in the rows panel.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);

    WNDCLASSEXW main{};
    main.cbSize = sizeof main;
    main.lpfnWndProc = window_proc;
    main.hInstance = instance;
    main.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    main.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    main.lpszClassName = kWindowClass;
    // The icon of the program's resources, in the sizes the system asks for.
    main.hIcon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    main.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON),
                                                 GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    // The rows panel and the notice copy the main class's cursor, background and instance, each
    // with its own procedure and name. The rows panel also drops the icons.
    WNDCLASSEXW rows = main;
    rows.lpfnWndProc = rows_proc;
    rows.lpszClassName = kRowsClass;
    rows.hIcon = rows.hIconSm = nullptr;
    WNDCLASSEXW notice = main;
    notice.lpfnWndProc = notice_proc;
    notice.lpszClassName = kNoticeClass;
    // If any class fails to register, no window is created.
    if (!RegisterClassExW(&main) || !RegisterClassExW(&rows) || !RegisterClassExW(&notice))
        return false;

    const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    window_ =
        CreateWindowExW(0, kWindowClass, wide(messages::kWindowTitle).c_str(), style, CW_USEDEFAULT,
                        CW_USEDEFAULT, 520, 330, nullptr, nullptr, instance, this);
    if (!window_) return false;
    // window_ is set only after CreateWindowExW returns, so messages sent during creation,
    // including WM_SIZE, go to DefWindowProcW and layout never runs before the controls exist.
    dpi_ = GetDpiForWindow(window_);
    create_controls();
    // 520 × 330 of client area at 96 DPI, scaled to the monitor's.
    RECT frame{0, 0, px(520), px(330)};
    AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi_);
    // Resizing sends WM_SIZE, which lays the controls out.
    SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Layout runs again in case the size did not change and no WM_SIZE came.
    layout();
    ShowWindow(window_, show_command);
    UpdateWindow(window_);
    SetFocus(box_);
    // A missing or bad settings file is explained once the window is up.
    PostMessageW(window_, kSettingsNoticeMessage, 0, 0);
    return true;
}

void App::create_controls() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    box_ = CreateWindowExW(WS_EX_CLIENTEDGE, WC_EDITW, nullptr,
                           WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_MULTILINE | ES_WANTRETURN |
                               ES_AUTOVSCROLL | ES_NOHIDESEL,
                           0, 0, 0, 0, window_, nullptr, instance, nullptr);
    // A cookie may be longer than the box's default limit of 32 767 characters.
    SendMessageW(box_, EM_SETLIMITTEXT, 0, 0);
    // The launcher's initial text, converted to UTF-16 with CR LF line breaks so the edit control
    // shows each line on its own.
    SetWindowTextW(box_, with_crlf(wide(launcher_.initial_text())).c_str());

    button_ = CreateWindowExW(0, WC_BUTTONW, wide(messages::kButton).c_str(),
                              WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0,
                              window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kButtonId)),
                              instance, nullptr);
    // SS_NOPREFIX shows '&' as itself instead of treating it as a mnemonic marker.
    status_ = CreateWindowExW(0, WC_STATICW, wide(messages::kStatusNotStarted).c_str(),
                              WS_CHILD | WS_VISIBLE | SS_CENTER | SS_NOPREFIX, 0, 0, 0, 0, window_,
                              nullptr, instance, nullptr);
    // Shown while drafts are in flight.
    rows_panel_ = CreateWindowExW(0, kRowsClass, nullptr, WS_CHILD | WS_CLIPCHILDREN | WS_VSCROLL,
                                  0, 0, 0, 0, window_, nullptr, instance, this);
    // Called after every control exists, so each gets a font and the box is measured.
    take_dpi(dpi_);
}

void App::take_dpi(UINT dpi) {
    dpi_ = dpi;
    auto fonts = std::make_unique<Fonts>(dpi);
    set_font(box_, fonts->box);
    // Margins are scaled with the DPI; measure_box gives its probe the same margins so the
    // measurement matches.
    if (box_)
        SendMessageW(box_, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELONG(px(2), px(2)));
    set_font(button_, fonts->ui);
    set_font(status_, fonts->ui);
    for (auto& [run, row] : row_controls_)
        for (HWND c : {row.name, row.stage, row.figures}) set_font(c, fonts->ui);
    // The notice's controls are null while no notice is open; set_font skips them.
    for (HWND c : {notice_text_, notice_ok_}) set_font(c, fonts->ui);
    fonts_ = std::move(fonts);  // the old ones go only once nothing uses them
    // measure_box reads fonts_->box, so it has to run after fonts_ is replaced.
    if (box_) box_size_ = measure_box();
    // An open notice is resized for the new font and DPI.
    if (notice_) layout_notice();
}

SIZE App::measure_box() {
    // The edit control's own insets and line breaking differ between
    // systems, so a hidden box of the same kind is asked: it grows from a
    // width of 59 characters until 60 stay on one line, and is then made as
    // high as its own insets and 10 of its lines.
    HWND probe = CreateWindowExW(WS_EX_CLIENTEDGE, WC_EDITW, nullptr,
                                 WS_CHILD | ES_MULTILINE | ES_AUTOVSCROLL, 0, 0, 0, 0, window_,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    set_font(probe, fonts_->box);
    SendMessageW(probe, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN, MAKELONG(px(2), px(2)));
    SetWindowTextW(probe, std::wstring(120, L'0').c_str());
    HDC dc = GetDC(window_);
    const SIZE zero = text_size(dc, fonts_->box, L"0");
    ReleaseDC(window_, dc);
    // Twenty lines leave the probe room to lay out both lines of the zeros.
    const int tall = 20 * zero.cy;
    int width = 59 * zero.cx;
    // At most four widths of a zero are tried past the start; with 8-pixel zeros that is 472
    // through 503. The loop stops at the first width where the first line holds at least 60 zeros,
    // or else ends at the limit.
    for (int limit = width + 4 * zero.cx; width < limit; ++width) {
        MoveWindow(probe, 0, 0, width, tall, FALSE);
        if (SendMessageW(probe, EM_LINEINDEX, 1, 0) >= 60) break;
    }
    RECT format{};
    SendMessageW(probe, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
    // The y position is the high word of the result; the cast to short keeps its sign.
    auto y_of = [probe](int c) {
        return static_cast<short>(HIWORD(SendMessageW(probe, EM_POSFROMCHAR, c, 0)));
    };
    // The second line starts at character 60, so the difference is one line's height.
    const int line = y_of(60) - y_of(0);
    DestroyWindow(probe);
    // Borders from WS_EX_CLIENTEDGE, above and below.
    const int edges = 2 * GetSystemMetricsForDpi(SM_CYEDGE, dpi_);
    // The inset below is taken to be the one above: the control rounds the
    // bottom of its text area down to whole lines.
    return {width, static_cast<int>(2 * format.top) + 10 * line + edges};
}

// The controls are stacked top to bottom, with y collecting each one's height and gap, and centred
// across the client width; the rows panel takes whatever height is left.
void App::layout() {
    if (!box_) return;
    RECT client{};
    GetClientRect(window_, &client);
    const int width = client.right;
    const int side = px(18);
    HDC dc = GetDC(window_);

    // The heading: drawn by the window itself, in two faces.
    int heading_w = 0, heading_h = 0;
    // The heading is measured piece by piece, as paint_heading draws it, so the rectangle matches
    // what is painted.
    for (const Piece& p : heading_pieces(dc, fonts_->heading, fonts_->heading_cjk)) {
        SIZE s = text_size(dc, p.font, p.text);
        heading_w += s.cx;
        heading_h = std::max<int>(heading_h, s.cy);
    }
    int y = px(14);
    heading_rect_ = {(width - heading_w) / 2, y, (width - heading_w) / 2 + heading_w,
                     y + heading_h};
    y += heading_h + px(14);

    // The box: 60 characters by 10 lines (see measure_box).
    const int box_w = std::min<int>(box_size_.cx, width - 2 * side), box_h = box_size_.cy;
    MoveWindow(box_, (width - box_w) / 2, y, box_w, box_h, TRUE);
    y += box_h + px(14);

    SIZE label = text_size(dc, fonts_->ui, wide(messages::kButton));
    // The button's padding is fixed at 96 DPI and scaled: 32 pixels across and 10 down.
    int button_w = label.cx + px(32), button_h = label.cy + px(10);
    MoveWindow(button_, (width - button_w) / 2, y, button_w, button_h, TRUE);
    y += button_h + px(14);

    // The status line is one line of the UI font, the height measured for the button's label.
    MoveWindow(status_, side, y, std::max(0, width - 2 * side), label.cy, TRUE);
    y += label.cy;
    ReleaseDC(window_, dc);

    // The rows take the room left below the status line, and scroll in it;
    // fit_to_rows grows the window to make that room.
    rows_top_ = y + px(4);
    MoveWindow(rows_panel_, side, rows_top_, std::max(0, width - 2 * side),
               std::max(0, static_cast<int>(client.bottom) - rows_top_), TRUE);
    layout_rows();
    // The whole window is invalidated, since the heading moves whenever the width changes.
    InvalidateRect(window_, nullptr, TRUE);
}

void App::paint_heading(HDC dc) {
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    auto pieces = heading_pieces(dc, fonts_->heading, fonts_->heading_cjk);
    // One baseline for both faces: the lower of their ascents.
    int ascent = 0;
    for (const Piece& p : pieces) {
        HGDIOBJ old = SelectObject(dc, p.font);
        TEXTMETRICW tm{};
        GetTextMetricsW(dc, &tm);
        ascent = std::max<int>(ascent, tm.tmAscent);
        SelectObject(dc, old);
    }
    // Baseline alignment lets both faces share heading_rect_.top + ascent as their y. The previous
    // alignment is restored at the end.
    UINT align = SetTextAlign(dc, TA_BASELINE | TA_LEFT);
    int x = heading_rect_.left;
    for (const Piece& p : pieces) {
        HGDIOBJ old = SelectObject(dc, p.font);
        TextOutW(dc, x, heading_rect_.top + ascent, p.text.c_str(),
                 static_cast<int>(p.text.size()));
        SIZE s{};
        // Each piece starts where the previous one ended, measured in its own font, as layout
        // measured it.
        GetTextExtentPoint32W(dc, p.text.c_str(), static_cast<int>(p.text.size()), &s);
        x += s.cx;
        SelectObject(dc, old);
    }
    SetTextAlign(dc, align);
}

void App::start() {
    // The box keeps line breaks as CR LF; the cookie file gets plain line
    // feeds. No other character is changed.
    std::string text = narrow(replaced(window_text(box_), L"\r\n", L"\n"));
    // The launcher does the work; the window only shows what comes back.
    StartOutcome outcome = launcher_.start(text);
    // The status line changes only when the outcome carries a status.
    if (outcome.status) SetWindowTextW(status_, wide(*outcome.status).c_str());
    if (!outcome.failure.empty()) show_notice(outcome.failure, /*hold_window=*/true);
}

void App::show_notice(const std::string& text, bool hold_window) {
    notice_message_ = with_crlf(wide(text));
    // The popup and its controls are created once and reused by later calls, which only replace
    // the text; notice_proc clears the handles when the popup is destroyed.
    if (!notice_) {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        notice_ =
            CreateWindowExW(WS_EX_DLGMODALFRAME, kNoticeClass, wide(messages::kWindowTitle).c_str(),
                            WS_POPUP | WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0,
                            window_, nullptr, instance, this);
        notice_icon_ = CreateWindowExW(0, WC_STATICW, nullptr, WS_CHILD | WS_VISIBLE | SS_ICON, 0,
                                       0, 0, 0, notice_, nullptr, instance, nullptr);
        // Read-only but selectable, so that the paths it names can be copied.
        notice_text_ = CreateWindowExW(0, WC_EDITW, nullptr,
                                       WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY, 0, 0, 0,
                                       0, notice_, nullptr, instance, nullptr);
        // The IDOK ID and BS_DEFPUSHBUTTON let IsDialogMessageW in run map Enter to this button;
        // notice_proc closes on IDOK or IDCANCEL.
        notice_ok_ = CreateWindowExW(
            0, WC_BUTTONW, wide(messages::kOk).c_str(),
            WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, 0, 0, 0, notice_,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDOK)), instance, nullptr);
        set_font(notice_text_, fonts_->ui);
        set_font(notice_ok_, fonts_->ui);
    }
    SetWindowTextW(notice_text_, notice_message_.c_str());
    layout_notice();
    // Passing false enables the window again, so a settings notice shown after a held one does not
    // leave it disabled.
    EnableWindow(window_, hold_window ? FALSE : TRUE);
    ShowWindow(notice_, SW_SHOW);
    SetFocus(notice_ok_);
}

void App::layout_notice() {
    const int margin = px(16), icon = px(32);
    // The system's own warning icon, at the size for this DPI; shared icons
    // are never destroyed.
    auto warning =
        static_cast<HICON>(LoadImageW(nullptr, IDI_WARNING, IMAGE_ICON, icon, icon, LR_SHARED));
    SendMessageW(notice_icon_, STM_SETICON, reinterpret_cast<WPARAM>(warning), 0);

    HDC dc = GetDC(notice_);
    HGDIOBJ old = SelectObject(dc, fonts_->ui);
    // DT_CALCRECT wraps the text at 440 pixels (at 96 DPI) without drawing it, and writes the
    // height it needs into bottom, with right no wider than the longest line.
    RECT text{0, 0, px(440), 0};
    DrawTextW(dc, notice_message_.c_str(), static_cast<int>(notice_message_.size()), &text,
              DT_CALCRECT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SIZE ok{};
    const std::wstring ok_text = wide(messages::kOk);
    GetTextExtentPoint32W(dc, ok_text.c_str(), static_cast<int>(ok_text.size()), &ok);
    SelectObject(dc, old);
    ReleaseDC(notice_, dc);

    // The edit control breaks lines a little differently from DrawText: a
    // line to spare.
    const int text_w = text.right + px(8);
    const int text_h = static_cast<int>(text.bottom + tm.tmHeight);
    // The button is its label plus padding, but never narrower than 88 pixels at 96 DPI: a
    // 20-pixel label gives max(52, 88) = 88.
    const int ok_w = std::max<int>(ok.cx + px(32), px(88)), ok_h = tm.tmHeight + px(10);
    const int body_h = std::max(icon, text_h);
    const int client_w = margin + icon + px(12) + text_w + margin;
    const int client_h = margin + body_h + px(12) + ok_h + px(12);
    MoveWindow(notice_icon_, margin, margin, icon, icon, TRUE);
    MoveWindow(notice_text_, margin + icon + px(12), margin, text_w, text_h, TRUE);
    MoveWindow(notice_ok_, client_w - margin - ok_w, margin + body_h + px(12), ok_w, ok_h, TRUE);

    RECT frame{0, 0, client_w, client_h};
    // Turns the client size into a frame size, using the styles and DPI the popup was created
    // with.
    AdjustWindowRectExForDpi(&frame, WS_POPUP | WS_CAPTION | WS_SYSMENU, FALSE, WS_EX_DLGMODALFRAME,
                             dpi_);
    RECT owner{};
    GetWindowRect(window_, &owner);
    const int w = frame.right - frame.left, h = frame.bottom - frame.top;
    // Centred on the main window's outer rectangle.
    SetWindowPos(notice_, nullptr, owner.left + (owner.right - owner.left - w) / 2,
                 owner.top + (owner.bottom - owner.top - h) / 2, w, h,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

void App::close_notice() {
    // The window takes input again before the notice goes, so that it, and
    // not another program, becomes active.
    EnableWindow(window_, TRUE);
    // Destroying the popup sends WM_NCDESTROY to notice_proc, which clears the notice handles.
    if (notice_) DestroyWindow(notice_);
}

void App::queue_report(RunReport report) {
    // Runs on the reporting threads and touches only the queue under the mutex; the message post
    // is the handoff to the window's thread.
    bool first;
    {
        std::lock_guard lock(reports_mutex_);
        first = reports_.empty();
        reports_.push_back(std::move(report));
    }
    // One message carries every report queued until the window takes them.
    if (first) PostMessageW(window_, kReportsMessage, 0, 0);
}

void App::take_reports() {
    std::deque<RunReport> reports;
    {
        std::lock_guard lock(reports_mutex_);
        // The queue is swapped out in one step, so reports are applied without holding the mutex;
        // a report that arrives meanwhile finds the queue empty and posts a new message.
        reports.swap(reports_);
    }
    bool came_or_went = false;
    // fit_to_rows runs only when at least one apply returns true.
    for (const RunReport& report : reports) came_or_went |= model_.apply(report);
    sync_rows();
    if (came_or_went) fit_to_rows();
}

void App::sync_rows() {
    const auto& rows = model_.rows();
    // First, controls are destroyed for runs the model no longer has; then rows are created or
    // updated for every run it has.
    for (auto it = row_controls_.begin(); it != row_controls_.end();) {
        if (rows.count(it->first)) {
            ++it;
            continue;
        }
        for (HWND c : {it->second.name, it->second.stage, it->second.bar, it->second.figures})
            DestroyWindow(c);
        // erase returns the next element, so the loop keeps going after a removal.
        it = row_controls_.erase(it);
    }
    HINSTANCE instance = GetModuleHandleW(nullptr);
    for (const auto& [run, row] : rows) {
        // A new run gets default RowControls with null handles, which the block below fills.
        auto [at, added] = row_controls_.try_emplace(run);
        RowControls& c = at->second;
        if (added) {
            auto label = [&](DWORD style) {
                HWND h = CreateWindowExW(0, WC_STATICW, nullptr,
                                         WS_CHILD | WS_VISIBLE | SS_NOPREFIX | style, 0, 0, 0, 0,
                                         rows_panel_, nullptr, instance, nullptr);
                set_font(h, fonts_->ui);
                return h;
            };
            c.name = label(SS_LEFT | SS_ENDELLIPSIS);
            c.stage = label(SS_LEFT);
            c.bar = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0,
                                    rows_panel_, nullptr, instance, nullptr);
            SendMessageW(c.bar, PBM_SETRANGE32, 0, kBarRange);
            c.figures = label(SS_RIGHT);
            // The title is set only when the row is created.
            SetWindowTextW(c.name, wide(row.title).c_str());
        }
        // Texts are compared first, so unchanged labels are not reset and redrawn on every report.
        if (window_text(c.stage) != wide(row.stage))
            SetWindowTextW(c.stage, wide(row.stage).c_str());
        if (window_text(c.figures) != wide(row.figures))
            SetWindowTextW(c.figures, wide(row.figures).c_str());
        SendMessageW(c.bar, PBM_SETPOS, static_cast<WPARAM>(row.value), 0);
    }
    // Layout runs before the panel is shown, so the new rows appear in place.
    layout_rows();
    ShowWindow(rows_panel_, rows.empty() ? SW_HIDE : SW_SHOW);
}

int App::row_height(HDC dc) {
    // One line of the UI font plus two scaled pixels.
    return text_size(dc, fonts_->ui, L"0").cy + px(2);
}

void App::fit_to_rows() {
    // A minimized or maximized window keeps its size.
    if (IsIconic(window_) || IsZoomed(window_)) return;
    RECT client{};
    GetClientRect(window_, &client);
    int want;
    // With no rows, the saved height is restored once and then forgotten; without a saved height
    // there is nothing to undo.
    if (row_controls_.empty()) {
        if (!resting_height_) return;
        want = *resting_height_;
        resting_height_.reset();
    } else {
        // Recorded only when the rows first grow the window; later calls keep the first value.
        if (!resting_height_) resting_height_ = static_cast<int>(client.bottom);
        const int in_full = std::min<int>(static_cast<int>(row_controls_.size()), kRowsInFull);
        HDC dc = GetDC(rows_panel_);
        const int row_h = row_height(dc);
        ReleaseDC(rows_panel_, dc);
        // Never shorter than the saved height. With rows_top_ at 300, rows 18 high, three rows and
        // px(8) of 8, the rows want 362; a resting height of 330 gives 362.
        want = std::max(*resting_height_, rows_top_ + in_full * row_h + px(8));
    }
    // An unchanged height makes no resize and no WM_SIZE.
    if (want == client.bottom) return;
    // The top edge stays where it is: the window grows and shrinks at the
    // bottom, by the difference in client height.
    RECT frame{};
    GetWindowRect(window_, &frame);
    // The frame changes by the same amount as the client height. SWP_NOMOVE keeps the top edge
    // where it is, and the WM_SIZE that follows lays everything out again.
    SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left,
                 frame.bottom - frame.top + want - static_cast<int>(client.bottom),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void App::layout_rows() {
    if (!rows_panel_) return;
    HDC dc = GetDC(rows_panel_);
    const int row_h = row_height(dc);
    // The stage column fits the longest stage text shown, and at least a
    // common one, so that the columns line up from row to row.
    int stage_w = text_size(dc, fonts_->ui, wide(messages::kStageColumnSample)).cx;
    for (const auto& [run, c] : row_controls_)
        stage_w = std::max<int>(stage_w, text_size(dc, fonts_->ui, window_text(c.stage)).cx);
    // The figures column is sized for a sample figure text; the extra 4 pixels become the gap
    // after it, since the figures label is 4 pixels narrower.
    const int figures_w = text_size(dc, fonts_->ui, L"888.8 / 888.8 MiB").cx + px(4);
    ReleaseDC(rows_panel_, dc);

    RECT panel{};
    GetClientRect(rows_panel_, &panel);
    const int total = static_cast<int>(row_controls_.size()) * row_h;
    SCROLLINFO scroll{};
    scroll.cbSize = sizeof scroll;
    scroll.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
    scroll.nMin = 0;
    // The range is one unit per pixel of all the rows and the page is the panel's height. The
    // position is clamped to 0 through total minus height: ten 18-pixel rows in a 100-pixel panel
    // allow 0 through 80.
    scroll.nMax = std::max(0, total - 1);
    scroll.nPage = static_cast<UINT>(std::max<LONG>(0, panel.bottom));
    rows_scroll_ = std::clamp(rows_scroll_, 0, std::max(0, total - static_cast<int>(panel.bottom)));
    scroll.nPos = rows_scroll_;
    SetScrollInfo(rows_panel_, SB_VERT, &scroll, TRUE);
    // The bar is shown only when the rows overflow the panel.
    ShowScrollBar(rows_panel_, SB_VERT, total > panel.bottom);
    GetClientRect(rows_panel_, &panel);  // without the scroll bar's width, when shown

    const int gap = px(6);
    // What the fixed columns and three gaps leave is split 3:2 between name and bar. A 484-pixel
    // panel with an 80-pixel stage column and a 120-pixel figures column leaves 266: 159 for the
    // name and 107 for the bar.
    const int flexible = std::max(0, static_cast<int>(panel.right) - stage_w - figures_w - 3 * gap);
    const int name_w = flexible * 3 / 5, bar_w = flexible - name_w;
    // Rows start above the panel's top by the scroll offset; rows outside the panel are clipped by
    // it.
    int y = -rows_scroll_;
    for (const auto& [run, c] : row_controls_) {
        int x = 0;
        MoveWindow(c.name, x, y, name_w, row_h, TRUE);
        x += name_w + gap;
        MoveWindow(c.stage, x, y, stage_w, row_h, TRUE);
        x += stage_w + gap;
        // The bar is inset 2 scaled pixels above and below within its row.
        MoveWindow(c.bar, x, y + px(2), bar_w, row_h - px(4), TRUE);
        x += bar_w + gap;
        MoveWindow(c.figures, x, y, figures_w - px(4), row_h, TRUE);
        y += row_h;
    }
}

void App::scroll_rows(int to) {
    // No bounds check here; layout_rows clamps the offset to the scroll range.
    rows_scroll_ = to;
    layout_rows();
}

int App::run() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Messages for an open notice are handled first, so Tab, Enter and Esc act on it.
        if (notice_ && IsDialogMessageW(notice_, &message)) continue;
        // Ctrl+A selects the whole box, so that a new cookie can be pasted
        // over the old one; the multi-line edit control has no such key.
        if (message.message == WM_KEYDOWN && message.hwnd == box_ && message.wParam == 'A' &&
            (GetKeyState(VK_CONTROL) & 0x8000)) {
            SendMessageW(box_, EM_SETSEL, 0, -1);
            continue;
        }
        // Gives Tab navigation between the WS_TABSTOP controls.
        if (IsDialogMessageW(window_, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // WM_QUIT's wParam, the code PostQuitMessage posted in WM_DESTROY.
    return static_cast<int>(message.wParam);
}

LRESULT CALLBACK App::window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    App* self = owner_of<App>(window, message, l);
    // Messages before WM_NCCREATE, and all messages until create stores window_, go to the default
    // procedure.
    if (!self || !self->window_) return DefWindowProcW(window, message, w, l);
    return self->handle(message, w, l);
}

LRESULT App::handle(UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_COMMAND:
            // Every other WM_COMMAND, such as edit notifications from the box, is swallowed.
            if (LOWORD(w) == kButtonId && HIWORD(w) == BN_CLICKED) start();
            return 0;
        case WM_SIZE:
            layout();
            return 0;
        case WM_DPICHANGED: {
            // The height to return to, in the new DPI's pixels.
            if (resting_height_)
                resting_height_ = MulDiv(*resting_height_, HIWORD(w), static_cast<int>(dpi_));
            // The high word of wParam carries the new DPI.
            take_dpi(HIWORD(w));
            const RECT* suggested = reinterpret_cast<const RECT*>(l);
            SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            // Layout runs even when the suggested size equals the current one and no WM_SIZE
            // follows.
            layout();
            return 0;
        }
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(window_, &paint);
            paint_heading(dc);
            EndPaint(window_, &paint);
            return 0;
        }
        case kReportsMessage:
            take_reports();
            return 0;
        case kSettingsNoticeMessage:
            // An empty string means there is nothing to report about the settings.
            if (std::string notice = settings_notice(); !notice.empty())
                show_notice(notice, /*hold_window=*/false);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(window_, message, w, l);
}

LRESULT CALLBACK App::rows_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    App* self = owner_of<App>(window, message, l);
    if (self && (message == WM_VSCROLL || message == WM_MOUSEWHEEL)) {
        SCROLLINFO scroll{};
        scroll.cbSize = sizeof scroll;
        scroll.fMask = SIF_ALL;
        GetScrollInfo(window, SB_VERT, &scroll);
        // One scroll line is 16 pixels at 96 DPI.
        const int line = self->px(16);
        int to = scroll.nPos;
        if (message == WM_MOUSEWHEEL) {
            // Each 120-unit wheel notch moves one line; scrolling up gives a positive delta and
            // lowers the position, by 16 pixels at 96 DPI or 24 at 144.
            to -= GET_WHEEL_DELTA_WPARAM(w) * line / WHEEL_DELTA;
        } else {
            switch (LOWORD(w)) {
                case SB_LINEUP:
                    to -= line;
                    break;
                case SB_LINEDOWN:
                    to += line;
                    break;
                case SB_PAGEUP:
                    to -= static_cast<int>(scroll.nPage);
                    break;
                case SB_PAGEDOWN:
                    to += static_cast<int>(scroll.nPage);
                    break;
                case SB_THUMBTRACK:
                case SB_THUMBPOSITION:
                    // The thumb's live position while it is dragged and when it is released.
                    to = scroll.nTrackPos;
                    break;
            }
        }
        // Scroll codes not handled above, such as SB_TOP, leave the position unchanged;
        // scroll_rows lays out again either way.
        self->scroll_rows(to);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

LRESULT CALLBACK App::notice_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    App* self = owner_of<App>(window, message, l);
    if (self) {
        switch (message) {
            case WM_COMMAND:
                // IDCANCEL arrives when Esc reaches the popup through IsDialogMessageW.
                if (LOWORD(w) == IDOK || LOWORD(w) == IDCANCEL) self->close_notice();
                return 0;
            case WM_CLOSE:
                // WM_CLOSE is handled here so close_notice can enable the main window before the
                // popup is destroyed.
                self->close_notice();
                return 0;
            case WM_NCDESTROY:
                // The handles are cleared only when the window being destroyed is the current
                // notice.
                if (self->notice_ == window) {
                    self->notice_ = self->notice_text_ = self->notice_icon_ = self->notice_ok_ =
                        nullptr;
                }
                break;
        }
    }
    return DefWindowProcW(window, message, w, l);
}

}  // namespace gadri::app
