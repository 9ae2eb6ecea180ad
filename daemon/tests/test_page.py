"""The daemon's page in headless Chromium: it shows the simulated controller, a tactor pressed
on the pad reaches the simulator, a Hapset plays, and an unplugged controller turns "gone" and
comes back. Each test keeps a screenshot (TACTORD_SCREENSHOTS) for a person to look at."""
import json
import os
import re

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.support.ui import WebDriverWait

from conftest import poll

SAMPLES = os.environ["HAPSET_SAMPLES"]
SHOTS = os.environ["TACTORD_SCREENSHOTS"]


@pytest.fixture
def browser():
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1100"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    yield driver
    driver.quit()


@pytest.fixture
def page(simulators, daemons, clients, browser):
    sim = simulators("belt", "--segments", "4,8")
    daemon = daemons(f"belt={sim.link}")
    helper = clients(daemon.url)
    for name in sorted(os.listdir(SAMPLES)):
        with open(os.path.join(SAMPLES, name)) as file:
            helper.request("ImportHapset", document=json.load(file))
    poll(lambda: helper.devices()[0]["state"] == "connected")
    browser.get(daemon.http)
    wait_for_state(browser, "connected")
    return sim, browser


def until(browser, condition, timeout=15):
    """Waits for condition(browser) to be true and answers it. The page draws its cards again as
    events arrive, so an element found a moment ago may be gone: such a try is simply repeated."""
    return WebDriverWait(browser, timeout, ignored_exceptions=(
        NoSuchElementException, StaleElementReferenceException)).until(condition)


def wait_for_state(browser, state, timeout=30):
    until(browser,
          lambda b: b.find_element(By.ID, "device-belt").get_attribute("data-state") == state,
          timeout)


def click(browser, selector):
    until(browser, lambda b: b.find_element(By.CSS_SELECTOR, selector).click() or True)


def shot(browser, name):
    os.makedirs(SHOTS, exist_ok=True)
    browser.save_screenshot(os.path.join(SHOTS, name + ".png"))


def test_the_page_shows_the_controller_and_a_pressed_tactor_pulses(page):
    sim, browser = page
    card = until(browser, lambda b: b.find_element(By.ID, "device-belt").text)
    assert "firmware 22.05" in card and "connected" in card
    # Tactors 1-8 in two segments.
    assert len(browser.find_elements(By.CSS_SELECTOR, "#pad .tactor")) == 8
    click(browser, '#pad .tactor[data-tactor="3"]')
    pulses = poll(lambda: sim.commands("Pulse"))
    assert pulses and pulses[0]["words"] == "pulse tactor 3 for 200 ms after 0 ms"
    until(browser, lambda b: "acknowledged" in b.find_element(By.ID, "log").text)
    # The pad's own pulse, followed through the timeline by the number its answer gave.
    until(browser, lambda b: re.search(r"pulse #\d+ on tactor 3 written \+[\d.]+ ms",
                                       b.find_element(By.ID, "log").text))
    until(browser, lambda b: re.search(r"pulse #\d+ on tactor 3 acknowledged",
                                       b.find_element(By.ID, "log").text))
    # A telemetry sample or two on the plot.
    poll(lambda: False, timeout=2.5)
    shot(browser, "page-tactor-pressed")


def test_a_hapset_plays_from_its_card(page):
    sim, browser = page
    until(browser,
          lambda b: b.find_element(By.CSS_SELECTOR, "#hapset-heartbeat img").get_attribute("src"))
    browser.find_element(By.ID, "play-tactor").clear()
    browser.find_element(By.ID, "play-tactor").send_keys("5")
    click(browser, "#hapset-heartbeat button")
    pulses = poll(lambda: len(sim.commands("Pulse")) >= 4 and sim.commands("Pulse"))
    assert pulses, sim.packets
    assert {c["words"].split()[2] for c in pulses} == {"5", "6"}
    images = browser.find_elements(By.CSS_SELECTOR, ".hapset img")
    assert len(images) == 3
    assert all(browser.execute_script("return arguments[0].naturalWidth", i) > 0 for i in images)
    shot(browser, "page-hapset-played")


def test_an_unplugged_controller_turns_gone_and_comes_back(page):
    sim, browser = page
    sim.stop()
    wait_for_state(browser, "gone")
    shot(browser, "page-device-gone")
    sim.start()
    wait_for_state(browser, "connected")
    until(browser, lambda b: "back" in b.find_element(By.ID, "log").text)
    shot(browser, "page-device-back")
