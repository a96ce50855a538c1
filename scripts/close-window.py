#!/usr/bin/python3
"""Closes an X window the way a window manager's close button does: sends it
the WM_DELETE_WINDOW message of WM_PROTOCOLS, which the program handles as
a request to close (a dialog is cancelled, a main window ends the program
through its own shutdown). Needs no window manager, no keyboard focus and
no key presses, so it works on a bare Xvfb.

  scripts/close-window.py TITLE [--timeout SECONDS]

Waits up to SECONDS (default 30) for a mapped window on $DISPLAY titled
exactly TITLE, sends it the message and exits 0. Exit status 1 when no such
window shows in time, when it does not take WM_DELETE_WINDOW or when the X
server refuses the message; 2 on a bad command line. Debian's python3-xlib
(scripts/setup.sh --package-check)."""

import argparse
import sys
import time

from Xlib import X, Xatom, display, error, protocol

PROGRAM = "close-window.py"


def title_of(disp, window, net_wm_name, utf8_string):
    """The window's title: _NET_WM_NAME (UTF-8) where set, else WM_NAME."""
    try:
        prop = window.get_full_property(net_wm_name, utf8_string)
        if prop is not None and prop.value:
            value = prop.value
            return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
        prop = window.get_full_property(Xatom.WM_NAME, X.AnyPropertyType)
        if prop is not None and prop.value:
            value = prop.value
            return value.decode("latin-1") if isinstance(value, bytes) else str(value)
    except error.XError:
        pass  # the window went away meanwhile
    return None


def find_window(disp, title):
    """A mapped window titled TITLE: a child of the root window without a
    window manager, deeper (in the manager's frame) with one."""
    net_wm_name = disp.intern_atom("_NET_WM_NAME")
    utf8_string = disp.intern_atom("UTF8_STRING")
    pending = [disp.screen().root]
    while pending:
        parent = pending.pop()
        try:
            children = parent.query_tree().children
        except error.XError:
            continue
        for window in children:
            try:
                if window.get_attributes().map_state != X.IsViewable:
                    continue
            except error.XError:
                continue
            if title_of(disp, window, net_wm_name, utf8_string) == title:
                return window
            pending.append(window)
    return None


def main():
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.split("\n\n")[0])
    parser.add_argument("title")
    parser.add_argument("--timeout", type=float, default=30.0)
    options = parser.parse_args()

    try:
        disp = display.Display()
    except Exception as failure:  # no $DISPLAY, or no server there
        print(f"{PROGRAM}: cannot open the display: {failure}", file=sys.stderr)
        return 1

    deadline = time.monotonic() + options.timeout
    window = find_window(disp, options.title)
    while window is None and time.monotonic() < deadline:
        time.sleep(0.1)
        window = find_window(disp, options.title)
    if window is None:
        print(f'{PROGRAM}: no window "{options.title}" within {options.timeout:g} s',
              file=sys.stderr)
        return 1

    wm_protocols = disp.intern_atom("WM_PROTOCOLS")
    wm_delete_window = disp.intern_atom("WM_DELETE_WINDOW")
    try:
        taken = window.get_wm_protocols() or []
    except error.XError:
        taken = []
    if wm_delete_window not in taken:
        print(f'{PROGRAM}: the window "{options.title}" does not take WM_DELETE_WINDOW',
              file=sys.stderr)
        return 1

    refused = error.CatchError()
    message = protocol.event.ClientMessage(
        window=window, client_type=wm_protocols,
        data=(32, [wm_delete_window, X.CurrentTime, 0, 0, 0]))
    window.send_event(message, event_mask=0, onerror=refused)
    disp.sync()  # a round trip: the message is delivered, or refused, by now
    if refused.get_error() is not None:
        print(f'{PROGRAM}: the X server refused the message: {refused.get_error()}',
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
