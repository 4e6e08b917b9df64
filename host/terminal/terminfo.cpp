#include "host/terminal/terminfo.h"

#include <term.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <string_view>

namespace host {

namespace {

// terminfo keeps process-wide state (the current terminal, tiparm's
// buffer), so every call into it holds this lock.
std::mutex& TerminfoLock() {
  static std::mutex lock;
  return lock;
}

// A format string that outlives every caller: tiparm may remember the
// pointers of the formats it has parsed. The store only grows, by the few
// strings of each terminal type loaded. Called with the lock held.
const char* Intern(std::string_view text) {
  static std::set<std::string, std::less<>> store;
  return store.emplace(text).first->c_str();
}

// The ANSI colour number of each PC colour: the PC counts blue, green, red
// as bits 0, 1, 2, ANSI counts red, green, blue.
constexpr std::array<int, 8> kAnsiColour = {0, 4, 2, 6, 1, 5, 3, 7};

const char* StringCapability(const char* name) {
  char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<char*>(-1) || *value == '\0') return nullptr;
  return value;
}

// Terminal types whose title is set with the xterm sequence (OSC 2) and
// kept on a stack (CSI 22 t, CSI 23 t) where the terminal has one.
bool HasXtermTitle(std::string_view type) {
  for (const std::string_view prefix : {"xterm", "rxvt", "urxvt", "screen", "tmux", "vte", "gnome", "konsole",
                                        "alacritty", "kitty", "foot", "st-", "putty"}) {
    if (type.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

struct KeyCapability {
  const char* name;
  std::uint8_t scan;
};

constexpr KeyCapability kKeyCapabilities[] = {
    {"kf1", 0x3B},   {"kf2", 0x3C},   {"kf3", 0x3D},   {"kf4", 0x3E},   {"kf5", 0x3F},
    {"kf6", 0x40},   {"kf7", 0x41},   {"kf8", 0x42},   {"kf9", 0x43},   {"kf10", 0x44},
    {"kf11", 0x85},  {"kf12", 0x86},  {"kcuu1", 0x48}, {"kcud1", 0x50}, {"kcub1", 0x4B},
    {"kcuf1", 0x4D}, {"khome", 0x47}, {"kend", 0x4F},  {"kpp", 0x49},   {"knp", 0x51},
    {"kich1", 0x52}, {"kdch1", 0x53},
};

// terminfo's delays, $<5> or $<2*/>, are for terminals that need time
// after a control string; a terminal emulator does not, and printed they
// are text on the screen.
std::string WithoutPadding(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '<') {
      const std::size_t end = text.find('>', i + 2);
      if (end != std::string_view::npos &&
          text.substr(i + 2, end - i - 2).find_first_not_of("0123456789.*/") == std::string_view::npos) {
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string Expand(const char* format, int value) {
  const char* text = tiparm(format, value);
  return text == nullptr ? std::string() : WithoutPadding(text);
}

}  // namespace

TerminalCapabilities TerminalCapabilities::Ansi() {
  TerminalCapabilities caps;
  caps.erase_screen = "\x1b[H\x1b[2J";
  caps.clear_to_eol = "\x1b[K";
  caps.reset_attributes = "\x1b[m";
  caps.bold = "\x1b[1m";
  caps.blink = "\x1b[5m";
  caps.reverse = "\x1b[7m";
  caps.hide_cursor = "\x1b[?25l";
  caps.show_cursor = "\x1b[?25h";
  caps.beep = "\a";
  caps.scroll_up = "\n";
  caps.colours = 8;
  for (std::size_t i = 0; i < 8; ++i) {
    caps.foreground[i] = "\x1b[3" + std::to_string(kAnsiColour[i]) + "m";
    caps.background[i] = "\x1b[4" + std::to_string(kAnsiColour[i]) + "m";
  }
  caps.alt_sends_escape = "\x1b[?1036s\x1b[?1036h";
  caps.alt_mode_restore = "\x1b[?1036r";
  caps.keys = {};  // the decoder knows the ANSI forms itself
  return caps;
}

TerminalCapabilities TerminalCapabilities::Plain() {
  TerminalCapabilities caps;
  caps.addresses_cursor = false;
  caps.beep = "\a";
  return caps;
}

TerminalCapabilities TerminalCapabilities::Load(std::string_view term_type, int fd) {
  if (term_type.empty()) return Ansi();
  if (term_type == "dumb") return Plain();
  const std::string name(term_type);
  std::lock_guard lock(TerminfoLock());
  int status = 0;
  // setupterm gives 0 (OK) on success, -1 (ERR) otherwise.
  if (setupterm(name.c_str(), fd, &status) != 0) {
    TerminalCapabilities caps = Ansi();
    if (HasXtermTitle(term_type)) caps.SetXtermTitle();
    return caps;
  }
  if (StringCapability("cup") == nullptr) {
    TerminalCapabilities caps = Plain();
    if (const char* bel = StringCapability("bel")) caps.beep = WithoutPadding(bel);
    del_curterm(cur_term);
    return caps;
  }

  // The ANSI strings stand in for the few that the renderer cannot do
  // without; the others stay empty when the entry lacks them.
  TerminalCapabilities caps = Ansi();
  caps.from_terminfo = true;
  auto take = [](std::string& into, const char* name, bool required) {
    if (const char* value = StringCapability(name)) {
      into = WithoutPadding(value);
    } else if (!required) {
      into.clear();
    }
  };
  take(caps.erase_screen, "clear", true);
  take(caps.clear_to_eol, "el", true);
  take(caps.reset_attributes, "sgr0", true);
  take(caps.bold, "bold", false);
  take(caps.blink, "blink", false);
  take(caps.reverse, "rev", false);
  take(caps.hide_cursor, "civis", false);
  take(caps.show_cursor, "cnorm", false);
  take(caps.beep, "bel", false);
  take(caps.scroll_up, "ind", true);
  if (tigetflag("hs") == 1 && StringCapability("tsl") != nullptr && StringCapability("fsl") != nullptr) {
    // A status line of its own.
    caps.title_start = WithoutPadding(tiparm(StringCapability("tsl"), 0));
    caps.title_end = WithoutPadding(StringCapability("fsl"));
  } else if (HasXtermTitle(term_type)) {
    caps.SetXtermTitle();
  }
  if (const char* cup = StringCapability("cup")) caps.cursor_address_ = Intern(cup);
  if (const char* csr = StringCapability("csr")) caps.scroll_region_ = Intern(csr);
  caps.wraps_at_margin = tigetflag("am") == 1;
  caps.deferred_wrap = tigetflag("xenl") == 1;

  caps.colours = std::max(tigetnum("colors"), 0);
  caps.foreground = {};
  caps.background = {};
  const char* setaf = StringCapability("setaf");
  const char* setab = StringCapability("setab");
  const char* setf = StringCapability("setf");
  const char* setb = StringCapability("setb");
  if (caps.colours >= 8 && setaf != nullptr && setab != nullptr) {
    setaf = Intern(setaf);
    setab = Intern(setab);
    for (std::size_t i = 0; i < 8; ++i) {
      caps.foreground[i] = Expand(setaf, kAnsiColour[i]);
      caps.background[i] = Expand(setab, kAnsiColour[i]);
      if (caps.colours >= 16) caps.foreground[i + 8] = Expand(setaf, kAnsiColour[i] + 8);
    }
  } else if (caps.colours >= 8 && setf != nullptr && setb != nullptr) {
    // The older pair counts colours in the PC's order.
    setf = Intern(setf);
    setb = Intern(setb);
    for (std::size_t i = 0; i < 8; ++i) {
      caps.foreground[i] = Expand(setf, static_cast<int>(i));
      caps.background[i] = Expand(setb, static_cast<int>(i));
      if (caps.colours >= 16) caps.foreground[i + 8] = Expand(setf, static_cast<int>(i + 8));
    }
  } else {
    caps.colours = 0;
  }

  for (const KeyCapability& key : kKeyCapabilities) {
    const char* bytes = StringCapability(key.name);
    // Only escape sequences: single bytes are the decoder's own table.
    if (bytes != nullptr && bytes[0] == '\x1b' && bytes[1] != '\0') caps.keys.push_back({bytes, key.scan});
  }

  del_curterm(cur_term);
  return caps;
}

void TerminalCapabilities::SetXtermTitle() {
  title_start = "\x1b]2;";
  title_end = "\x07";
  title_save = "\x1b[22;2t";
  title_restore = "\x1b[23;2t";
}

std::string TerminalCapabilities::CursorAddress(int row, int column) const {
  if (cursor_address_ != nullptr) {
    std::lock_guard lock(TerminfoLock());
    const char* text = tiparm(cursor_address_, row, column);
    if (text != nullptr) return WithoutPadding(text);
  }
  char text[32];
  std::snprintf(text, sizeof text, "\x1b[%d;%dH", row + 1, column + 1);
  return text;
}

std::string TerminalCapabilities::ScrollRegion(int top, int bottom) const {
  if (scroll_region_ != nullptr) {
    std::lock_guard lock(TerminfoLock());
    const char* text = tiparm(scroll_region_, top, bottom);
    return text == nullptr ? std::string() : WithoutPadding(text);
  }
  if (from_terminfo) return {};
  char text[32];
  std::snprintf(text, sizeof text, "\x1b[%d;%dr", top + 1, bottom + 1);
  return text;
}

}  // namespace host
