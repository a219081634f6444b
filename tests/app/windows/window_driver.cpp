// window_driver: drives the launcher's Win32 window from another process, as
// a user would, for the window test under Wine. Each argument is one step,
// done in order; each step prints one JSON line on standard output.
//
//   wait        waits up to 60 s for the window; its title and client size
//   fits        the box shows 60 characters a line and 10 lines
//   type=TEXT   replaces the box's text with TEXT (UTF-8; the two characters
//               \n stand for a line break, which the box keeps as CR LF)
//   press       presses the button, then reads the status line
//   notice      the text of the open notice, or null
//   rows        the progress rows shown: name, stage, bar (of 1000), figures;
//               and whether every row lies whole inside the rows' panel
#include <windows.h>
// after windows.h, which it needs
#include <commctrl.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

namespace {

constexpr const wchar_t* kWindowClass = L"GadriNadiroConnectorLauncher";
constexpr const wchar_t* kNoticeClass = L"GadriNadiroConnectorNotice";
constexpr const wchar_t* kRowsClass = L"GadriNadiroConnectorDraftRows";

std::wstring wide(std::string_view utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// A JSON string of UTF-8 text.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Another process's window text, through WM_GETTEXT, which the system
// carries across processes.
std::string text_of(HWND window) {
    auto n = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    n = SendMessageW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(n));
    return narrow(text);
}

void fail(const char* what) {
    std::printf("{\"error\": %s}\n", quoted(what).c_str());
    std::fflush(stdout);
    std::exit(1);
}

HWND child(HWND parent, const wchar_t* cls) {
    HWND c = FindWindowExW(parent, nullptr, cls, nullptr);
    if (!c) fail("a control of the window is missing");
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    // Sizes as the screen has them: a program that is not DPI aware would be
    // shown the window's sizes scaled back to 96 DPI.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    HWND window = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "wait") {
            for (int tries = 0; tries < 600 && !(window = FindWindowW(kWindowClass, nullptr));
                 ++tries)
                Sleep(100);
            if (!window) fail("no launcher window within 60 s");
            // The window answers messages once it is up.
            SendMessageW(window, WM_NULL, 0, 0);
            RECT client{};
            GetClientRect(window, &client);
            std::printf("{\"title\": %s, \"client\": [%ld, %ld]}\n",
                        quoted(text_of(window)).c_str(), client.right, client.bottom);
        } else if (!window) {
            fail("the first step must be wait");
        } else if (step == "fits") {
            // 600 characters without a break: a box 60 wide wraps them into
            // 10 lines, and a box 10 high shows the last one whole.
            HWND box = child(window, L"Edit");
            SendMessageW(box, WM_SETTEXT, 0,
                         reinterpret_cast<LPARAM>(std::wstring(600, L'0').c_str()));
            SendMessageW(box, EM_SETSEL, 0, 0);
            SendMessageW(box, EM_SCROLLCARET, 0, 0);
            auto at = [box](int c) {
                auto p = static_cast<DWORD>(SendMessageW(box, EM_POSFROMCHAR, c, 0));
                return POINT{static_cast<short>(LOWORD(p)), static_cast<short>(HIWORD(p))};
            };
            RECT client{};
            GetClientRect(box, &client);
            POINT first = at(0), end_of_first = at(59), second = at(60), last = at(599);
            long line = second.y - first.y;
            std::printf(
                "{\"lines\": %ld, \"first_line_whole\": %s, \"last_line_shown\": %s, "
                "\"first_visible\": %ld}\n",
                static_cast<long>(SendMessageW(box, EM_GETLINECOUNT, 0, 0)),
                end_of_first.y == first.y && second.x == first.x ? "true" : "false",
                last.y >= 0 && last.y + line <= client.bottom && last.x < client.right ? "true"
                                                                                       : "false",
                static_cast<long>(SendMessageW(box, EM_GETFIRSTVISIBLELINE, 0, 0)));
        } else if (step.rfind("type=", 0) == 0) {
            std::wstring text = wide(step.substr(5));
            for (size_t at = 0; (at = text.find(L"\\n", at)) != std::wstring::npos; at += 2)
                text.replace(at, 2, L"\r\n");
            SendMessageW(child(window, L"Edit"), WM_SETTEXT, 0,
                         reinterpret_cast<LPARAM>(text.c_str()));
            std::printf("{\"typed\": %s}\n", quoted(step.substr(5)).c_str());
        } else if (step == "press") {
            // BM_CLICK runs the button's action before it returns.
            SendMessageW(child(window, L"Button"), BM_CLICK, 0, 0);
            std::printf("{\"status\": %s}\n", quoted(text_of(child(window, L"Static"))).c_str());
        } else if (step == "notice") {
            HWND notice = FindWindowW(kNoticeClass, nullptr);
            if (notice && IsWindowVisible(notice))
                std::printf("{\"notice\": %s, \"window_enabled\": %s}\n",
                            quoted(text_of(child(notice, L"Edit"))).c_str(),
                            IsWindowEnabled(window) ? "true" : "false");
            else
                std::printf("{\"notice\": null}\n");
        } else if (step == "rows") {
            // A row is four controls, made in this order: name, stage, bar
            // and figures; siblings are listed in the order they were made,
            // and rows are shown top to bottom by their place.
            HWND panel = child(window, kRowsClass);
            std::map<long, std::string> by_top;
            RECT inside{};
            GetClientRect(panel, &inside);
            MapWindowPoints(panel, nullptr, reinterpret_cast<POINT*>(&inside), 2);
            bool in_full = true;
            if (IsWindowVisible(panel)) {
                for (HWND c = GetWindow(panel, GW_CHILD); c;) {
                    HWND name = c, stage = GetWindow(name, GW_HWNDNEXT);
                    HWND bar = stage ? GetWindow(stage, GW_HWNDNEXT) : nullptr;
                    HWND figures = bar ? GetWindow(bar, GW_HWNDNEXT) : nullptr;
                    if (!figures) fail("a progress row is incomplete");
                    RECT at{};
                    GetWindowRect(name, &at);
                    RECT end{};
                    GetWindowRect(figures, &end);
                    in_full = in_full && at.top >= inside.top && at.bottom <= inside.bottom &&
                              at.left >= inside.left && end.right <= inside.right;
                    by_top[at.top] = "[" + quoted(text_of(name)) + ", " + quoted(text_of(stage)) +
                                     ", " + std::to_string(SendMessageW(bar, PBM_GETPOS, 0, 0)) +
                                     ", " + quoted(text_of(figures)) + "]";
                    c = GetWindow(figures, GW_HWNDNEXT);
                }
            }
            std::string rows;
            for (const auto& [top, row] : by_top) rows += (rows.empty() ? "" : ", ") + row;
            std::printf("{\"rows\": [%s], \"in_full\": %s}\n", rows.c_str(),
                        in_full ? "true" : "false");
        } else {
            fail("unknown step");
        }
        std::fflush(stdout);
    }
    return 0;
}
