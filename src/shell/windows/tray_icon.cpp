// The notification-area icon: a message-only window owns it and receives its
// clicks; see tray_icon.hpp.
#include "shell/windows/tray_icon.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it expects.
#include <shellapi.h>

#include <mutex>

#include "common/utf8_path.hpp"

namespace kalvreth::shell::windows {
namespace {

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kStatusMessage = WM_APP + 2;
constexpr UINT kOpenItem = 1;
constexpr UINT kQuitItem = 2;
constexpr wchar_t kClassName[] = L"KalvrethTrayWindow";

std::wstring widen(const std::string& utf8) {
  return path_from_utf8(utf8).native();
}

}  // namespace

struct TrayIcon::Impl {
  HWND window = nullptr;
  NOTIFYICONDATAW icon{};
  Actions actions;
  std::wstring tooltip;
  std::mutex status_mu;
  std::wstring pending_status;
  std::wstring status;  // the window thread's copy
  // Explorer announces a restart with this message; the icon is added again.
  UINT taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");

  void set_tip(const std::wstring& status) {
    std::wstring tip = status.empty() ? tooltip : tooltip + L"\n" + status;
    tip.resize(std::min<std::size_t>(tip.size(), std::size(icon.szTip) - 1));
    std::fill(std::begin(icon.szTip), std::end(icon.szTip), L'\0');
    std::copy(tip.begin(), tip.end(), icon.szTip);
    icon.uFlags = NIF_TIP;
    ::Shell_NotifyIconW(NIM_MODIFY, &icon);
  }

  void show_menu() {
    HMENU menu = ::CreatePopupMenu();
    if (!status.empty()) {
      ::AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, status.c_str());
      ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    }
    ::AppendMenuW(menu, MF_STRING, kOpenItem, L"Open");
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, kQuitItem, L"Quit");
    POINT at{};
    ::GetCursorPos(&at);
    // Without this the menu does not close when the user clicks elsewhere.
    ::SetForegroundWindow(window);
    const UINT chosen = static_cast<UINT>(
        ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
    ::DestroyMenu(menu);
    if (chosen == kOpenItem && actions.open) actions.open();
    if (chosen == kQuitItem) ::PostQuitMessage(0);
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<Impl*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
    if (message == kIconMessage) {
      const UINT event = LOWORD(lparam);
      if (event == WM_RBUTTONUP || event == WM_CONTEXTMENU) self->show_menu();
      if ((event == WM_LBUTTONDBLCLK || event == NIN_SELECT) && self->actions.open) self->actions.open();
      return 0;
    }
    if (message == kStatusMessage) {
      {
        std::lock_guard lock(self->status_mu);
        self->status = self->pending_status;
      }
      self->set_tip(self->status);
      return 0;
    }
    if (message == self->taskbar_created) {
      self->icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
      ::Shell_NotifyIconW(NIM_ADD, &self->icon);
      return 0;
    }
    // The session ends: the same closing sequence as "Quit".
    if (message == WM_ENDSESSION && wparam) {
      ::PostQuitMessage(0);
      return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const std::string& tooltip, Actions actions) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &Impl::procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = kClassName;
  ::RegisterClassExW(&window_class);  // fails harmlessly when already registered

  auto impl = std::make_unique<Impl>();
  impl->actions = std::move(actions);
  impl->tooltip = widen(tooltip);
  // A top-level window that is never shown: message-only windows do not
  // receive the broadcasts (TaskbarCreated, WM_ENDSESSION) the icon needs.
  impl->window = ::CreateWindowExW(0, kClassName, L"Kalvreth", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (impl->window == nullptr) {
    return Error{"[SYS] Cannot create the notification icon's window (error " + std::to_string(::GetLastError()) + ")"};
  }
  ::SetWindowLongPtrW(impl->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl.get()));

  NOTIFYICONDATAW& icon = impl->icon;
  icon.cbSize = sizeof icon;
  icon.hWnd = impl->window;
  icon.uID = 1;
  icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  icon.uCallbackMessage = kIconMessage;
  icon.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  if (icon.hIcon == nullptr) icon.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
  const std::wstring tip = impl->tooltip.substr(0, std::size(icon.szTip) - 1);
  std::copy(tip.begin(), tip.end(), icon.szTip);
  if (!::Shell_NotifyIconW(NIM_ADD, &icon)) {
    ::DestroyWindow(impl->window);
    return Error{"[SYS] Cannot add the notification icon"};
  }
  icon.uVersion = NOTIFYICON_VERSION_4;
  ::Shell_NotifyIconW(NIM_SETVERSION, &icon);
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

TrayIcon::~TrayIcon() {
  ::Shell_NotifyIconW(NIM_DELETE, &impl_->icon);
  ::DestroyWindow(impl_->window);
}

void TrayIcon::set_status(const std::string& status) {
  {
    std::lock_guard lock(impl_->status_mu);
    impl_->pending_status = widen(status);
  }
  ::PostMessageW(impl_->window, kStatusMessage, 0, 0);
}

void TrayIcon::run() {
  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

}  // namespace kalvreth::shell::windows
