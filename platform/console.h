#pragma once
// The console: the text screen inside a window, the text attribute, the
// cursor, the keyboard with its pending scan code, and the Ctrl-Break flag.

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/text_file.h"

// The channels of the standard output and input, bound to the screen and
// the keyboard by StartConsole.
extern TextFile ConsoleOutput;
extern TextFile ConsoleInput;

// The whole screen becomes the window, the attribute that of the cell under
// the cursor without blink; takes over the Ctrl-Break interrupt.
void StartConsole();

// The window becomes blanks in the text attribute; the cursor goes to its
// top left corner.
void ClearScreen();

// Window corners counted from 0, inclusive.
void SetWindow(int left, int top, int right, int bottom);
void SetTextAttribute(std::uint8_t attribute);
std::uint8_t TextAttribute();
// Cursor position relative to the window's top left corner.
void MoveCursor(int column, int row);
int CursorColumn();
int CursorRow();

// True if a scan code is pending or a key waits; never takes a key, never
// waits, never acts on the Ctrl-Break flag.
bool KeyWaiting();

// One code per call: a key's character code, or 0 followed on the next call
// by the scan code of an extended key. Waits for a key when none is there.
std::uint8_t ReadKeyCode();

// Puts bytes on the screen at the cursor: CR, LF, BS and BEL act, every
// other byte is a character.
void WriteToScreen(std::span<const std::uint8_t> bytes);

// The glyph the screen shows for a character byte (code page 437), as UTF-8.
std::string_view ScreenGlyphUtf8(std::uint8_t byte);

// After a key read or screen output: a Ctrl-Break seen meanwhile shows "^C"
// and ends the program with exit code 255.
void ActOnCtrlBreak();

// Closes both console channels, showing text still buffered for the screen;
// part of the termination sequence.
void CloseConsoleChannels();
