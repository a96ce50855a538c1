#!/usr/bin/env python3
"""The gateway's web view in a real browser (Debian's headless Chromium
through chromedriver and Selenium), against the real gateway, the real
simulator and a real Mosquitto, all on loopback. It checks what a person
sees: a temperature change at a unit shows without a reload, a unit made
silent turns off line, an alarm brings its unit to the top, a setting
changed from the unit's page reaches the unit with the token and is refused
without it, a "<script>" that came from the line is shown as text, and the
page says when it has lost the gateway and comes back by itself.

Skips (exit 77) with a message where no browser, driver or Selenium is
installed (scripts/setup.sh installs them).

tst_webbrowser.py --gateway PATH --sim PATH [--screenshots DIR]
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
WAIT_S = 30  # generous: a busy two-core machine
TOKEN = "browser-test-token"


def skip(why):
    print("SKIP: " + why + " (scripts/setup.sh installs chromium, chromium-driver and "
          "python3-selenium)")
    sys.exit(SKIP)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Watched:
    """A process whose standard error is collected as it comes."""

    def __init__(self, args, stdin=None):
        self.proc = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.err = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.err.append(line)

    def wait_for_error(self, part, timeout=WAIT_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(part in line for line in self.err):
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return any(part in line for line in self.err)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


class Sim(Watched):
    """elk-sim with several units; commands one line each, one answer each."""

    def __init__(self, path, units, link):
        super().__init__([path, "--units", str(units), "--link", link, "--exit-on-eof",
                          "--records", "2"], stdin=subprocess.PIPE)
        self.devices = [self.proc.stdout.readline().strip() for _ in range(units)]
        self.lock = threading.Lock()

    def command(self, line):
        with self.lock:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            return self.proc.stdout.readline().strip()


def wait_until(what, condition, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = condition()
            if last:
                return last
        except Exception as e:  # the page between two states
            last = e
        time.sleep(0.1)
    raise AssertionError("not within %d s: %s (last: %r)" % (timeout, what, last))


class Failures:
    def __init__(self):
        self.count = 0
        self.passed = 0

    def check(self, name, function):
        try:
            function()
            self.passed += 1
            print("PASS   : " + name, flush=True)
        except Exception as e:
            self.count += 1
            print("FAIL!  : %s: %s" % (name, e), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--screenshots", default="")
    args = parser.parse_args()

    browser = shutil.which("chromium")
    driver_path = shutil.which("chromedriver")
    if not browser or not driver_path:
        skip("no chromium or chromedriver here")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select
    except ImportError:
        skip("no Selenium for Python here")
    if not shutil.which("mosquitto"):
        skip("no mosquitto here")

    work = tempfile.mkdtemp(prefix="tum-web-")
    processes = []
    driver = None
    failures = Failures()
    try:
        broker_port = free_port()
        with open(os.path.join(work, "mosquitto.conf"), "w") as f:
            f.write("listener %d 127.0.0.1\npersistence false\nallow_anonymous true\n"
                    % broker_port)
        broker = Watched(["mosquitto", "-c", os.path.join(work, "mosquitto.conf")])
        processes.append(broker)

        sim = Sim(args.sim, 4, os.path.join(work, "elk"))
        processes.append(sim)
        assert all(d.startswith("/dev/") for d in sim.devices), sim.devices

        token_file = os.path.join(work, "token")
        with open(token_file, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(token_file, 0o600)
        http_port = free_port()
        config = os.path.join(work, "site.conf")
        with open(config, "w") as f:
            f.write("name = browser\nmqtt = mqtt://127.0.0.1:%d\nstate-dir = %s\n"
                    "http = %d\nhttp-token-file = %s\n"
                    % (broker_port, os.path.join(work, "state"), http_port, token_file))
            for n, device in enumerate(sim.devices, start=1):
                f.write("\n[unit room%d]\ndevice = %s\n" % (n, device))
                if n == 1:
                    f.write("allow-commands = true\n")

        def start_gateway():
            gateway = Watched([args.gateway, "--config", config])
            processes.append(gateway)
            assert gateway.wait_for_error("web view on http://"), "".join(gateway.err)
            return gateway

        gateway = start_gateway()
        base = "http://127.0.0.1:%d" % http_port

        options = webdriver.ChromeOptions()
        options.binary_location = browser
        for flag in ("--headless", "--disable-gpu", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--window-size=1500,900",
                     "--user-data-dir=" + os.path.join(work, "chromium")):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service(driver_path), options=options)

        def rows():
            return [tr.get_attribute("data-unit")
                    for tr in driver.find_elements(By.CSS_SELECTOR, "#units tbody tr")]

        def cell(unit, name):
            return driver.find_element(
                By.CSS_SELECTOR, '#units tr[data-unit="%s"] td.%s' % (unit, name)).text

        def log_in():
            wait_until("the page asks for the token",
                       lambda: driver.find_element(By.ID, "token").is_displayed())
            driver.find_element(By.ID, "token").send_keys(TOKEN)
            driver.find_element(By.ID, "token-save").click()

        driver.get(base + "/")
        log_in()
        wait_until("every unit has its row with a temperature",
                   lambda: len(rows()) == 4 and all(cell(u, "temperature") for u in rows()))
        driver.execute_script("window.notReloaded = true;")

        def temperature_follows():
            assert sim.command("unit 2 temp 31.4").startswith("ok")
            wait_until("room2 shows 31.4", lambda: cell("room2", "temperature") == "31.4")
            assert driver.execute_script("return window.notReloaded === true;"), "reloaded"

        def alarm_goes_to_the_top():
            assert sim.command("unit 3 alarm 1").startswith("ok")
            wait_until("room3 first, with its alarm",
                       lambda: rows()[0] == "room3" and "ТРЕВОГА_С" in cell("room3", "alarms"))
            tr = driver.find_element(By.CSS_SELECTOR, '#units tr[data-unit="room3"]')
            assert "alarm" in tr.get_attribute("class")

        def silent_unit_goes_off_line():
            assert sim.command("unit 4 fault silence 3600").startswith("ok")
            wait_until("room4 off line",
                       lambda: cell("room4", "state").startswith("нет связи"))
            tr = driver.find_element(By.CSS_SELECTOR, '#units tr[data-unit="room4"]')
            assert "offline" in tr.get_attribute("class")
            # Troubled units first: the alarm and the silent one, then the rest.
            wait_until("room3 and room4 on top", lambda: set(rows()[:2]) == {"room3", "room4"})
            wait_until("its seconds since the last reply run on",
                       lambda: int(cell("room4", "age") or 0) >= 3)
            wait_until("a unit that answers answered within the second",
                       lambda: cell("room1", "age") in ("0", "1"))

        def filter_and_sort():
            Select(driver.find_element(By.ID, "state")).select_by_value("offline")
            wait_until("only room4", lambda: rows() == ["room4"])
            Select(driver.find_element(By.ID, "state")).select_by_value("all")
            Select(driver.find_element(By.ID, "sort")).select_by_value("name")
            wait_until("by name", lambda: rows() == ["room1", "room2", "room3", "room4"])
            driver.find_element(By.ID, "filter").send_keys("2")
            wait_until("the name filter", lambda: rows() == ["room2"])
            driver.find_element(By.ID, "filter").clear()
            driver.find_element(By.ID, "filter").send_keys(" ")  # an input event
            Select(driver.find_element(By.ID, "sort")).select_by_value("state")
            wait_until("all four again", lambda: len(rows()) == 4)

        failures.check("a temperature change shows without a reload", temperature_follows)
        failures.check("an alarm brings its unit to the top", alarm_goes_to_the_top)
        failures.check("a silent unit goes off line", silent_unit_goes_off_line)
        failures.check("filter and sort", filter_and_sort)
        if args.screenshots:
            driver.save_screenshot(os.path.join(args.screenshots, "web-site.png"))

        def script_from_the_line_is_text():
            text = "<script>x()"
            assert sim.command("unit 2 clock-text " + text).startswith("ok")
            driver.get(base + "/unit?name=room2")
            wait_until("the unit clock shows the text",
                       lambda: driver.find_element(By.ID, "text3").get_attribute("textContent")
                       .rstrip() == text)
            box = driver.find_element(By.ID, "text3")
            assert box.find_elements(By.XPATH, "./*") == [], "markup in the box"
            scripts = driver.execute_script(
                "return [...document.scripts].map(s => s.getAttribute('src'));")
            assert all(scripts) and len(scripts) == 2, scripts
            assert driver.execute_script("return typeof x;") == "undefined"

        def unit_page_shows_the_panel():
            driver.get(base + "/unit?name=room1")
            wait_until("the fields", lambda: driver.find_element(By.ID, "text1").text == "23.5")
            assert driver.find_element(By.ID, "text11").text.startswith("ОСНОВНОЙ")
            wait_until("the records, the newest marked",
                       lambda: len(driver.find_elements(By.CSS_SELECTOR, "#records tr.newest")) == 1)
            wait_until("the chart",
                       lambda: driver.find_elements(By.CSS_SELECTOR, "#chart svg circle"))

        def setting_with_and_without_the_token():
            driver.get(base + "/unit?name=room1")
            wait_until("the commands", lambda: driver.find_element(By.ID, "commands").is_displayed())
            Select(driver.find_element(By.ID, "setting")).select_by_value("upper-threshold")
            value = driver.find_element(By.ID, "value")
            value.clear()
            value.send_keys("27,5")
            driver.find_element(By.ID, "set").click()
            wait_until("the unit has 27.5 (0113 tenths)",
                       lambda: sim.command("unit 1 status")[3:][23:27] == "0113")
            wait_until("the page shows the unit's answer",
                       lambda: driver.find_element(By.ID, "command-result").text
                       == "ответ блока: 27.5")
            if args.screenshots:
                driver.set_window_size(1100, 1350)
                driver.execute_script("window.scrollTo(0, 0);")
                driver.save_screenshot(os.path.join(args.screenshots, "web-unit.png"))
                driver.set_window_size(1500, 900)
            # Without the token: refused, and the unit keeps its threshold.
            driver.execute_script("sessionStorage.clear();")
            value.clear()
            value.send_keys("28.5")
            driver.find_element(By.ID, "set").click()
            wait_until("the page says the token is needed",
                       lambda: driver.find_element(By.ID, "command-result").text == "нужен токен")
            handled = int(sim.command("unit 1 counters").split()[2])
            wait_until("a few more turns of the unit",
                       lambda: int(sim.command("unit 1 counters").split()[2]) >= handled + 6)
            assert sim.command("unit 1 status")[3:][23:27] == "0113"

        def link_lost_and_back():
            driver.get(base + "/")
            log_in()
            wait_until("rows", lambda: len(rows()) == 4)
            gateway.stop()
            wait_until("the page says the link is lost",
                       lambda: driver.find_element(By.ID, "link").is_displayed())
            start_gateway()
            wait_until("the page is back by itself",
                       lambda: not driver.find_element(By.ID, "link").is_displayed()
                       and len(rows()) == 4)

        failures.check("a <script> from the line is shown as text", script_from_the_line_is_text)
        failures.check("the unit page shows the panel's texts", unit_page_shows_the_panel)
        failures.check("a setting reaches the unit with the token and not without",
                       setting_with_and_without_the_token)
        failures.check("the page says the link is lost and comes back", link_lost_and_back)
    finally:
        if driver:
            driver.quit()
        for p in reversed(processes):
            p.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (failures.passed, failures.count))
    return 1 if failures.count else 0


if __name__ == "__main__":
    sys.exit(main())
