#pragma once

#include <cstddef>
#include <cstdint>

#include <QString>

// One run of the panel's receive side over arbitrary input, shared by the
// libFuzzer target and the corpus replay test.
//
// The input is read as a script: its first byte picks the set-up (log open
// or not, locale, polling started or not), then each step byte picks an
// action and the bytes after it are its argument:
//   step % 16 in 0..9  received chunk: the next byte is its length (0..255),
//                      the bytes after it its contents (fewer at the end)
//   10                 watchdog tick (Timer2 timing out)
//   11                 setting button press: next byte % 14 is the button
//                      number, 0 and 13 being numbers no button has
//   12                 the port starts or stops refusing writes (next byte odd)
//   13                 the operator asks for a clock synchronisation ("b")
//   14                 the operator confirms deleting the records ("g")
//   15                 the log is opened or closed (next byte odd)
// Every chunk goes through the receive branch: bytes in the serial
// control's input buffer, turned into text by the line's code page, the
// pipeline, the reply dispatch and the reply handlers (status, record,
// clock and acknowledgements) with the real record grid and terminal box.
//
// After each step it checks what must always hold and aborts with a message
// on stderr when something does not: the reply buffer and the terminal text
// stay bounded, every written frame is well formed ("$", a payload of the
// fixed length and layout of its letter, two upper-case hex digits equal to
// its checksum, CR), PendingRequest names a request, the record grid has at
// most 256 record rows, and every chunk logged has its line endings as CR LF
// and no backspace. Returns 0.
//
// `terminal` picks the terminal box the pipeline writes to: the real
// TerminalView widget, or a plain string with the same positions (line
// endings counted as CR LF, positions clamped to the text as the widget does).
// The string costs a fraction of the widget's text layout, so the fuzzer runs
// many times faster; everything else (pipeline, dispatch, handlers, record
// grid, log, control, checks) is the same in both modes.
//
// Creates the application object on first use (offscreen platform unless
// QT_QPA_PLATFORM says otherwise) when none exists.
enum class FuzzTerminal { Widget, String };
int fuzzPanelInput(const uint8_t* data, size_t size, FuzzTerminal terminal = FuzzTerminal::Widget);

// The text the terminal box of that mode holds after the last input, line
// breaks as CR LF; the same in both modes for the same input.
QString fuzzTerminalText(FuzzTerminal terminal);
