#!/usr/bin/env python3
"""The real panel as a screen reader meets it: AT-SPI through pyatspi, on an
accessibility bus of this run's own. The tray is a button named for its file,
described, with actions in words a person hears ("Show Menu" first, the
default), a file that went missing is said, and "Show Menu" opens the menu.

Usage: tray_accessibility_test.py PANEL_EXECUTABLE (on a private session bus
and display: tests/support/with-keyring, xvfb-run)."""
import base64
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PANEL = None
ACTIONS = ["Show Menu", "Open", "Show in Folder", "Copy", "Copy Path"]


def wait_for(condition, limit=30.0):
    """The condition's first truthy value; None once `limit` seconds passed
    (the limit only keeps a broken test from hanging)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    return None


def walk(accessible, depth=0):
    if accessible is None or depth > 40:
        return
    yield accessible
    try:
        count = accessible.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = accessible.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


class TrayUnderAssistiveTechnology(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.TemporaryDirectory(prefix="quillora-atspi-",
                                               ignore_cleanup_errors=True)
        home = cls.home.name
        os.makedirs(os.path.join(home, ".config"), exist_ok=True)
        os.makedirs(os.path.join(home, "Downloads"), exist_ok=True)
        with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
        clip = base64.b64encode(b"clip bytes").decode()
        cls.page = os.path.join(home, "page.html")
        with open(cls.page, "w") as f:
            f.write("<!doctype html><body><button>Page button</button><script>"
                    "window.webkit.messageHandlers.quillora.postMessage({type: 'import-media', "
                    f"ackId: 'a', name: 'clip.mp4', base64: '{clip}'}});</script></body>")
        env = dict(os.environ)
        for name in ("GTK_A11Y", "NO_AT_BRIDGE"):
            env.pop(name, None)
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), GDK_BACKEND="x11",
                   GTK_USE_PORTAL="0", MESA_SHADER_CACHE_DISABLE="true")
        cls.env = env
        # The accessibility bus, as a desktop session starts it.
        cls.bus = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                   env=env)
        if not wait_for(lambda: subprocess.run(
                ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                 "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                 "string:org.a11y.Bus"], capture_output=True, text=True,
                env=env).stdout.find("true") >= 0, 20):
            raise RuntimeError("the accessibility bus did not come up")
        os.environ.update(env)
        global pyatspi
        import pyatspi
        cls.panel = subprocess.Popen([PANEL, "--page", cls.page], env=env)
        cls.app = wait_for(cls.find_panel_application)
        if cls.app is None:
            raise RuntimeError("the panel never showed on the accessibility bus")

    @classmethod
    def tearDownClass(cls):
        for process in (cls.panel, cls.bus):
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        cls.home.cleanup()

    @classmethod
    def find_panel_application(cls):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is not None and app.get_process_id() == cls.panel.pid:
                    return app
            except Exception:
                continue
        return None

    def tray(self):
        for accessible in walk(self.app):
            try:
                if (accessible.getRole() == pyatspi.ROLE_PUSH_BUTTON and
                        accessible.name.endswith("-clip.mp4")):
                    return accessible
            except Exception:
                continue
        return None

    def action_names(self, accessible):
        action = accessible.queryAction()
        return [action.getName(i) for i in range(action.nActions)]

    def imported_file(self):
        folder = os.path.join(self.home.name, "Downloads", "Quillora")
        names = [n for n in os.listdir(folder) if n.endswith("-clip.mp4")]
        return os.path.join(folder, names[0]) if names else None

    def test_1_tray_is_a_named_described_button_with_spoken_actions(self):
        tray = wait_for(self.tray)
        self.assertIsNotNone(tray, "no button named for the imported file")
        self.assertIn("timeline", tray.description)
        # "Show Menu" first: screen readers take the first action as the
        # default. GTK lists the others in an order of its own.
        names = self.action_names(tray)
        self.assertEqual(names[0], "Show Menu")
        self.assertEqual(sorted(names), sorted(ACTIONS))
        # The default action opens the menu, whose items a screen reader reads.
        tray.queryAction().doAction(0)
        item = wait_for(lambda: next((a for a in walk(self.app)
                                      if a.getRole() == pyatspi.ROLE_MENU_ITEM and
                                      a.name == "Show in Folder"), None), 10)
        self.assertIsNotNone(item, "Show Menu showed no menu")

    def test_2_a_missing_file_is_said_and_offers_only_what_still_works(self):
        tray = wait_for(self.tray)
        self.assertIsNotNone(tray)
        os.remove(self.imported_file())
        said = wait_for(lambda: "moved or deleted" in self.tray().description, 10)
        self.assertTrue(said, self.tray().description)
        self.assertEqual(sorted(self.action_names(self.tray())), ["Copy Path", "Show Menu"])

    def test_3_page_content(self):
        # GTK 4.8 has no way to embed another process's accessibility tree
        # (WebKit's web process keeps the page's): the web view is a leaf.
        button = next((a for a in walk(self.app) if a.name == "Page button"), None)
        if button is None:
            self.skipTest("the page's content is not reachable: GTK 4.8 cannot embed the "
                          "web process's accessibility tree")
        self.assertEqual(button.getRole(), pyatspi.ROLE_PUSH_BUTTON)


if __name__ == "__main__":
    PANEL = sys.argv.pop(1)
    unittest.main(verbosity=2)
