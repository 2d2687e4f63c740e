#!/usr/bin/python3
"""The shop's page in a real browser (headless Chromium driven by selenium).

Started by the agent_page test with an agent serving two simulated registers:
    page_browser.py URL TOKEN GOODS_FILE SCREENSHOT

It syncs register "front" from GOODS_FILE through the page (a progress bar
shows while it runs), reads the sales of register "back" and looks at the
chart and the sortable table, saves a screenshot, and checks the Russian
texts in a browser set to Russian. Exit status 0 when all holds; 77 when
Chromium is missing. The browser reaches nothing but loopback.
"""
import os
import shutil
import sys

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("SKIP: python3-selenium is not installed")
    sys.exit(77)

# Only keeps a broken case from hanging; it measures nothing.
BOUND = 120


def browser(lang, width=1280, height=1000):
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--no-first-run", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-default-apps", "--disable-extensions",
                 "--disable-features=Translate,OptimizationHints,MediaRouter",
                 # Nothing but loopback: every other name resolves to nothing.
                 "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                 f"--lang={lang}", f"--window-size={width},{height}"):
        options.add_argument(flag)
    options.add_experimental_option("prefs", {"intl.accept_languages": lang})
    options.binary_location = shutil.which("chromium")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def main():
    url, token, goods, screenshot = sys.argv[1:5]
    if not shutil.which("chromium") or not shutil.which("chromedriver"):
        print("SKIP: chromium and chromium-driver are not installed")
        return 77

    d = browser("en-US")
    try:
        wait = WebDriverWait(d, BOUND, poll_frequency=0.05, ignored_exceptions=[StaleElementReferenceException])
        d.get(url)
        rows = wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#registers tbody tr")
                          if len(d.find_elements(By.CSS_SELECTOR, "#registers tbody tr")) == 2 else None)
        check([r.get_attribute("data-register") for r in rows] == ["front", "back"], "the page lists both registers")
        wait.until(lambda d: all(e.text == "online" for e in d.find_elements(By.CSS_SELECTOR, "#registers .online")))
        check(d.find_element(By.ID, "title").text == "EkvoLink: the shop's registers", "English by the browser")

        # A sync without the token is not sent: the page asks for it.
        front = "#registers tr[data-register='front'] "
        d.find_element(By.CSS_SELECTOR, front + ".do-sync").click()
        wait.until(lambda d: "token" in d.find_element(By.ID, "message").text)

        d.find_element(By.ID, "token").send_keys(token)
        d.find_element(By.ID, "token-save").click()
        d.find_element(By.ID, "goods-file").send_keys(goods)
        # What the progress bar showed, recorded as it changes.
        d.execute_script("""
            window.seen = {bars: 0, max: 0, value: 0, full: false};
            new MutationObserver(() => {
              const bar = document.getElementById('progress-front');
              if (!bar) return;
              window.seen.bars++;
              window.seen.max = Math.max(window.seen.max, Number(bar.max) || 0);
              window.seen.value = Math.max(window.seen.value, Number(bar.value) || 0);
              window.seen.full = window.seen.full || (bar.hasAttribute('value') && bar.value >= bar.max);
            }).observe(document.body, {subtree: true, childList: true, attributes: true});
        """)
        d.find_element(By.CSS_SELECTOR, front + ".do-sync").click()
        wait.until(lambda d: d.execute_script(
            "const e = document.querySelector(arguments[0]);"
            "return e !== null && e.textContent === 'sent' && !document.getElementById('progress-front')",
            front + ".sync-state"))
        seen = d.execute_script("return window.seen")
        check(seen["bars"] > 0, f"a progress bar showed during the sync: {seen}")
        check(seen["full"], f"the progress bar went to the end: {seen}")
        print(f"the progress bar: {seen}", flush=True)
        check(d.find_element(By.ID, "message").text == "", "no error after the sync")

        # The sales of "back": a chart beside a table that sorts.
        back = "#registers tr[data-register='back'] "
        d.find_element(By.CSS_SELECTOR, back + ".do-sales").click()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#sales tbody tr")) > 0)
        table = d.find_elements(By.CSS_SELECTOR, "#sales tbody tr")
        check(len(table) == int(os.environ.get("PAGE_SALES_ARTICLES", "0")), f"the table has every article ({len(table)})")
        departments = d.find_elements(By.CSS_SELECTOR, "#chart-departments rect")
        top = d.find_elements(By.CSS_SELECTOR, "#chart-top rect")
        check(len(departments) == int(os.environ.get("PAGE_SALES_DEPARTMENTS", "0")),
              f"a bar per department ({len(departments)})")
        check(len(top) == int(os.environ.get("PAGE_SALES_SOLD", "0")), f"a bar per article sold ({len(top)})")
        best = os.environ.get("PAGE_SALES_BEST", "")
        labels = [e.text for e in d.find_elements(By.CSS_SELECTOR, "#chart-top text")]
        check(labels and labels[0] == best, f"the best seller first in the chart, as the register holds it: {labels[:2]}")
        first = lambda: d.find_element(By.CSS_SELECTOR, "#sales tbody tr td:nth-child(3)").text
        check(first() == best, f"the table sorted by sold sum, best first: {first()}")
        d.find_element(By.CSS_SELECTOR, "#sales th[data-key='name']").click()
        names = [e.text for e in d.find_elements(By.CSS_SELECTOR, "#sales tbody tr td:nth-child(3)")]
        check(names == sorted(names), f"sorted by name: {names}")
        d.find_element(By.CSS_SELECTOR, "#sales th[data-key='name']").click()
        names2 = [e.text for e in d.find_elements(By.CSS_SELECTOR, "#sales tbody tr td:nth-child(3)")]
        check(names2 == list(reversed(names)), "a second click sorts the other way")
        d.find_element(By.CSS_SELECTOR, "#sales th[data-key='sold_sum']").click()
        d.find_element(By.CSS_SELECTOR, "#sales th[data-key='sold_sum']").click()
        d.execute_script("window.scrollTo(0, 0)")
        d.save_screenshot(screenshot)
    finally:
        d.quit()

    # Russian by the browser's language; the page fits a phone's width.
    d = browser("ru-RU", 390, 844)
    try:
        wait = WebDriverWait(d, BOUND, poll_frequency=0.05, ignored_exceptions=[StaleElementReferenceException])
        d.get(url)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#registers tbody tr")) == 2)
        check(d.find_element(By.ID, "title").text == "EkvoLink: кассы магазина", "Russian by the browser")
        check(d.find_element(By.CSS_SELECTOR, ".do-sync").text == "Синхронизировать", "Russian buttons")
        overflow = d.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
        check(overflow <= 0, f"nothing wider than a phone's screen ({overflow} px too wide)")
    finally:
        d.quit()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
