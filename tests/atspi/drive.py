#!/usr/bin/python3
"""Drives the program through the accessibility interface alone, as a screen reader or a
voice-control tool does: every control is found by its role and name, actions stand in for
clicks, text goes in through the editable-text interface, and what the program shows is read
back the same way. Run by run.sh on a private session bus with its own accessibility bus.

    drive.py EXECUTABLE FOLDER
Exits with 0 when every check passed; prints each failed check."""

import os
import subprocess
import sys
import time

import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The interface getters this uses are the ones every version of the library has.
warnings.filterwarnings("ignore", category=DeprecationWarning)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return condition


def wait_for(condition, seconds=20):
    """Waits until condition() gives something true; returns it, or None at the deadline."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            value = condition()
        except gi.repository.GLib.Error:
            value = None
        if value:
            return value
        time.sleep(0.1)
    return None


def application(name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and (app.get_name() or "").lower() == name.lower():
            return app
    return None


def find(node, role, name=None, depth=0):
    """The first node below `node` with `role` (and `name`, when given), depth first."""
    if node is None or depth > 12:
        return None
    try:
        if node.get_role_name() == role and (name is None or node.get_name() == name):
            return node
        if node.get_role_name() == "table":
            return None  # its cells are asked through the table interface
        for i in range(node.get_child_count()):
            found = find(node.get_child_at_index(i), role, name, depth + 1)
            if found is not None:
                return found
    except gi.repository.GLib.Error:
        return None
    return None


def window(app, role, name):
    """The top-level window of `app` with `role` and `name` that is on screen."""
    for i in range(app.get_child_count()):
        child = app.get_child_at_index(i)
        if (child is not None and child.get_role_name() == role and child.get_name() == name
                and has_state(child, Atspi.StateType.SHOWING)):
            return child
    return None


def do(node, action, modal=False):
    """Does the named action (Press, Toggle, ...) of `node`, as a click would. An action that
    opens a modal dialog answers only when the dialog closes, as a click returns only then:
    with `modal` the answer is not waited for (the dialog is looked for instead)."""
    for i in range(node.get_n_actions()):
        if node.get_action_name(i).lower() == action.lower():
            if not modal:
                return node.do_action(i)
            Atspi.set_timeout(300, -1)
            try:
                node.do_action(i)
            except gi.repository.GLib.Error:
                pass  # no answer yet: the dialog is open
            finally:
                Atspi.set_timeout(-1, -1)
            return True
    check(False, f"{node.get_role_name()} '{node.get_name()}' has no action {action}")
    return False


def labelled_by(node):
    """The name of the label that names `node` (a list's name is its current item; its label
    is told by relation)."""
    for relation in node.get_relation_set():
        if relation.get_relation_type() == Atspi.RelationType.LABELLED_BY and relation.get_n_targets() > 0:
            return relation.get_target(0).get_name()
    return None


def has_state(node, state):
    return node.get_state_set().contains(state)


def main():
    executable, folder = sys.argv[1], sys.argv[2]
    image = os.path.join(folder, "disk.img")
    with open(image, "wb") as out:
        for block in range(8):
            out.write(bytes((block * 7 + i) & 0xFF for i in range(512)))
    environment = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    environment.pop("QT_QPA_PLATFORM", None)
    program = subprocess.Popen([executable], env=environment, cwd=folder)
    try:
        drive(program, image, folder)
    finally:
        if program.poll() is None:
            program.kill()
    print(f"{'FAILED' if failures else 'PASSED'}: {len(failures)} failed checks", flush=True)
    return 1 if failures else 0


def drive(program, image, folder):
    app = wait_for(lambda: application("Morvane"))
    if not check(app is not None, "the program shows up on the accessibility bus"):
        return
    main = wait_for(lambda: window(app, "frame", "Morvane"))
    if not check(main is not None, "its main window is a frame named Morvane"):
        return

    # Every control is named after its label.
    for role, name in [("text", "Volume"), ("check box", "Read only"), ("push button", "Open"),
                       ("text", "Block #"), ("push button", "Go to"), ("table", "Bytes of the block")]:
        check(find(main, role, name) is not None, f"a {role} named '{name}'")

    # Open a file: its path typed in through the interface, Open pressed by its action.
    volume = find(main, "text", "Volume")
    volume.get_editable_text_iface().set_text_contents(image)
    do(find(main, "push button", "Open"), "Press")
    grid = find(main, "table", "Bytes of the block")
    table = grid.get_table_iface()
    shown = wait_for(lambda: table.get_accessible_at(0, 1).get_name() == "01")
    check(shown, "block 0 is shown: its second byte reads 01")
    # Each cell reports its headers: the row's offset and the column's number.
    check(table.get_column_header(5).get_name() == "5", "a column's header is its number")
    check(table.get_row_header(2).get_name() == "64", "a row's header is its offset")
    check(table.get_row_at_index(table.get_index_at(2, 5)) == 2
          and table.get_column_at_index(table.get_index_at(2, 5)) == 5, "a cell knows its row and column")
    # A focus request lands in the grid (of the window once it is active: the focus of a
    # window the window manager has not activated yet is not reported).
    wait_for(lambda: has_state(main, Atspi.StateType.ACTIVE))
    grid.get_component_iface().grab_focus()
    check(wait_for(lambda: has_state(grid, Atspi.StateType.FOCUSED)), "a focus request reaches the grid")

    # Go to a block: the status line says where it lies.
    block = find(main, "text", "Block #")
    block.get_editable_text_iface().set_text_contents("3")
    do(find(main, "push button", "Go to"), "Press")
    check(wait_for(lambda: table.get_accessible_at(0, 0).get_name() == "15"), "Go to shows block 3")
    status = find(main, "status bar")
    check(wait_for(lambda: "disk.img" in " ".join(
        status.get_child_at_index(i).get_name() or "" for i in range(status.get_child_count()))),
        "the location line is readable")

    # The find bar, from the Search menu: the hit's block shows and the status bar says so.
    do(find(main, "menu item", "Find…"), "Press")
    what = wait_for(lambda: find(main, "text", "Find what:"))
    if check(what is not None, "Find opens the find bar with a field named 'Find what:'"):
        check(labelled_by(find(main, "combo box")) == "Type:", "the find bar's type list is labelled 'Type:'")
        # Where block 5 ends (0x22) and block 6 begins (0x2A): nowhere else in the image.
        what.get_editable_text_iface().set_text_contents("22 2A")
        do(find(main, "push button", "Next"), "Press")
        check(wait_for(lambda: block.get_text_iface().get_text(0, -1) == "5"), "Next finds the hit in block 5")
        check(wait_for(lambda: "Found at byte" in (status.get_name() or "")), "the status bar says what was found")

    # The inspector, from the View menu: its values are named rows.
    do(find(main, "menu item", "Inspector"), "Press")
    inspector = wait_for(lambda: find(main, "table", "Inspector"))
    if check(inspector is not None, "View > Inspector shows a table named Inspector"):
        cells = inspector.get_table_iface()
        check(wait_for(lambda: cells.get_n_rows() > 10), "the inspector has values")
        check(cells.get_accessible_at(1, 0).get_name() == "UInt8", "its rows are named by type")

    # Settings: the box ticked through its Toggle action is what Apply stores.
    do(find(main, "menu item", "Settings"), "Press", modal=True)
    settings = wait_for(lambda: window(app, "dialog", "Settings"))
    if check(settings is not None, "Configuration > Settings opens a dialog named Settings"):
        check(labelled_by(find(settings, "combo box")) is not None, "the list of log lines is labelled")
        on_top = find(settings, "check box", "Window always on top")
        do(on_top, "Toggle")
        check(wait_for(lambda: has_state(on_top, Atspi.StateType.CHECKED)), "the box shows ticked")
        do(find(settings, "push button", "Apply"), "Press")
        check(wait_for(lambda: window(app, "dialog", "Settings") is None), "Apply closes Settings")

    # About, from the Help menu, closed with its OK button.
    do(find(main, "menu item", "About"), "Press", modal=True)
    about = wait_for(lambda: window(app, "dialog", "About"))
    if check(about is not None, "Help > About opens a dialog named About"):
        do(find(about, "push button", "OK"), "Press")
        check(wait_for(lambda: window(app, "dialog", "About") is None), "OK closes About")

    # The log window, from the View menu.
    do(find(main, "menu item", "Log"), "Press")
    log = wait_for(lambda: window(app, "frame", "Log"))
    if check(log is not None, "View > Log opens a window named Log"):
        check(find(log, "push button", "Clear") is not None, "the log window's Clear button is named")
        check(find(log, "check box", "Auto Scroll") is not None, "its Auto Scroll box is named")

    # The disk map follows every volume opened while it is open: twenty opens in a row through
    # the interface, then an Open pressed while a warning is on show.
    other = os.path.join(folder, "other.img")
    with open(other, "wb") as out:
        out.write(bytes(16 * 512))
    do(find(main, "menu item", "Disk map"), "Press")
    disk_map = wait_for(lambda: window(app, "dialog", "Disk map"))
    if check(disk_map is not None, "View > Disk map opens a window named Disk map"):
        def first_run():
            runs = find(disk_map, "tree table", "Runs of the map") or find(disk_map, "table", "Runs of the map") \
                or find(disk_map, "tree", "Runs of the map")
            if runs is None:
                return ""
            # The map refills its table as each volume opens, so a row counted a moment ago may be
            # gone when its cell is asked for: a missing cell reads as no run yet.
            cells = runs.get_table_iface()
            if cells is not None and cells.get_n_rows() > 0:
                cell = cells.get_accessible_at(0, 0)
            else:
                cell = runs.get_child_at_index(0) if runs.get_child_count() > 0 else None
            return (cell.get_name() or "") if cell is not None else ""

        def open_path(path, modal=False):
            volume.get_editable_text_iface().set_text_contents(path)
            do(find(main, "push button", "Open"), "Press", modal=modal)

        followed = 0
        for i in range(20):
            path, blocks = (other, "0\u201315") if i % 2 == 0 else (image, "0\u20137")
            open_path(path)
            if wait_for(lambda: first_run().startswith(f"blocks {blocks}:")):
                followed += 1
        check(followed == 20, f"the map follows the volume on show through twenty opens ({followed} of 20): {first_run()}")
        open_path(os.path.join(folder, "missing.img"), modal=True)

        def warning():
            for i in range(app.get_child_count()):
                child = app.get_child_at_index(i)
                if (child is not None and child.get_role_name() in ("alert", "dialog") and child.get_name() != "Disk map"
                        and has_state(child, Atspi.StateType.SHOWING)):
                    return child
            return None
        box = wait_for(warning)
        if check(box is not None, "opening a missing file shows a warning"):
            open_path(other, modal=True)  # pressed while the warning is on show
            while (box := warning()) is not None and find(box, "push button", "OK") is not None:
                do(find(box, "push button", "OK"), "Press", modal=True)
                wait_for(lambda: warning() is not box, 5)
            check(wait_for(lambda: first_run().startswith("blocks 0\u201315:")), "the map shows the volume opened during the warning")
        check(program.poll() is None, "the program is still running")

    # Quit from the File menu: the settings stored are what the dialogs showed.
    do(find(main, "menu item", "Quit"), "Press")
    check(wait_for(lambda: program.poll() is not None), "File > Quit ends the program")
    check(program.poll() == 0, "it ends with status 0")
    with open(os.path.join(folder, "morvane.ini"), encoding="latin-1") as ini:
        text = ini.read()
    check("AlwaysOnTop=1" in text, "the box ticked through the interface is stored ticked")
    check("ShowInspector=1" in text, "the inspector's choice is stored")


if __name__ == "__main__":
    sys.exit(main())
