#!/usr/bin/python3
"""The shop's page in a real browser (headless Chromium driven by selenium).

Started by the agent_page test with an agent serving two simulated registers
and a third, "gone", with nothing behind its port:
    page_browser.py URL TOKEN GOODS_FILE SCREENSHOT

It syncs register "front" from GOODS_FILE through the page (a progress bar
shows while it runs, its end says what was sent and how long it took),
reads the sales of register "back" (the page counts the articles as they
are read, with the time left) and looks at the chart, the sortable table,
its totals and its download; it reads why "gone" does not answer and the
Z-reports in words; saves a screenshot; then, in a browser set to Russian
at a phone's width, checks the Russian texts and one card per register
with its name and buttons on the screen; last it ends the agent
(PAGE_AGENT_PID) and sees the page say at once that it lost it. Exit
status 0 when all holds; 77 when Chromium is missing. The browser reaches
nothing but loopback.
"""
import os
import re
import shutil
import signal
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
                          if len(d.find_elements(By.CSS_SELECTOR, "#registers tbody tr")) == 3 else None)
        check([r.get_attribute("data-register") for r in rows] == ["front", "back", "gone"],
              "the page lists every register")
        links = lambda: [e.text for e in d.find_elements(By.CSS_SELECTOR, "#registers .online .link")]
        wait.until(lambda d: links() == ["online", "online", "offline"])
        check(d.find_element(By.ID, "title").text == "EkvoLink: the shop's registers", "English by the browser")

        # Why "gone" does not answer, in words for the shop, and since when.
        gone = "#registers tr[data-register='gone'] "
        why = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, gone + ".reason").text or None)
        check("Port 3 is not found: is the register's cable" in why, f"the reason of \"gone\": {why!r}")
        check("no contact since the agent started" in why or "last contact" in why, f"its last contact: {why!r}")
        check("EKVO_PORTS_DIR" not in why, f"no developer's words on the page: {why!r}")
        # The Z-reports in words.
        z = [e.text for e in d.find_elements(By.CSS_SELECTOR, "#registers td.z")]
        check(all(re.fullmatch(r"all printed|(50[123] not printed(, )?)+|this model has none|not known yet", v)
                  for v in z) and z[2] == "not known yet", f"the Z-reports in words: {z}")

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
        end = wait.until(lambda d: d.execute_script(
            "const e = document.querySelector(arguments[0]);"
            "return e !== null && !document.getElementById('progress-front') && e.textContent.startsWith('sent')"
            " ? e.textContent : null", front + ".sync-state"))
        check(re.fullmatch(r"sent: \d+ articles in \d+ s", end) is not None, f"the sync's end with its counts: {end!r}")
        seen = d.execute_script("return window.seen")
        check(seen["bars"] > 0, f"a progress bar showed during the sync: {seen}")
        check(seen["full"], f"the progress bar went to the end: {seen}")
        print(f"the progress bar: {seen}", flush=True)
        check(d.find_element(By.ID, "message").text == "", "no error after the sync")

        # The sales of "back": a chart beside a table that sorts.
        back = "#registers tr[data-register='back'] "
        # What the read-out showed beside "back" while it ran.
        d.execute_script("""
            window.reading = [];
            new MutationObserver(() => {
              const e = document.querySelector("#registers tr[data-register='back'] .sync-state");
              if (e && window.reading[window.reading.length - 1] !== e.textContent) window.reading.push(e.textContent);
            }).observe(document.body, {subtree: true, childList: true, characterData: true});
        """)
        d.find_element(By.CSS_SELECTOR, back + ".do-sales").click()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#sales tbody tr")) > 0)
        reading = d.execute_script("return window.reading")
        count = [r for r in reading if re.fullmatch(r"reading sales: \d+ of (about )?\d+, about .+ left", r)]
        check(count, f"the read-out counted the articles with the time left: {reading}")
        check(reading and re.fullmatch(r"\d+ articles read in \d+ s", reading[-1]) is not None,
              f"the read-out's end: {reading[-1:]}")
        # Its totals and its download.
        sums = [float(e.text) for e in d.find_elements(By.CSS_SELECTOR, "#sales tbody tr td:nth-child(6)")]
        total = d.find_element(By.CSS_SELECTOR, "#sales tfoot td[data-key='sold_sum']").text
        check(abs(float(total) - sum(sums)) < 0.005, f"the total sold sum {total} is the table's ({sum(sums):.2f})")
        href = d.find_element(By.ID, "sales-download").get_attribute("href")
        check(href.endswith("/api/registers/back/goods?csv"), f"the download is the read-out's CSV: {href}")
        csv = d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(arguments[0]).then((r) => r.text()).then(done, (e) => done(String(e)));
        """, href)
        check(csv.startswith("article,code,name"), f"the download's content: {csv[:60]!r}")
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

    # Russian by the browser's language; a phone's width: a card per register.
    d = browser("ru-RU", 390, 844)
    try:
        wait = WebDriverWait(d, BOUND, poll_frequency=0.05, ignored_exceptions=[StaleElementReferenceException])
        d.get(url)
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#registers tbody tr")) == 3)
        check(d.find_element(By.ID, "title").text == "EkvoLink: кассы магазина", "Russian by the browser")
        check(d.find_element(By.CSS_SELECTOR, ".do-sync").text == "Синхронизировать", "Russian buttons")
        why = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "tr[data-register='gone'] .reason").text or None)
        check("Порт 3 не найден" in why, f"the reason in Russian: {why!r}")
        overflow = d.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
        check(overflow <= 0, f"nothing wider than a phone's screen ({overflow} px too wide)")
        # Each card has its name and its buttons on the screen, one under the other.
        cards = d.execute_script("""
            return [...document.querySelectorAll('#registers tbody tr')].map((row) => {
              const box = (e) => e.getBoundingClientRect();
              const name = box(row.querySelector('.name')), sync = box(row.querySelector('.do-sync')),
                    sales = box(row.querySelector('.do-sales'));
              return {left: Math.min(name.left, sync.left, sales.left),
                      right: Math.max(name.right, sync.right, sales.right), below: sync.top >= name.bottom,
                      width: window.innerWidth};
            });
        """)
        check(len(cards) == 3 and all(c["left"] >= 0 and c["right"] <= c["width"] and c["below"] for c in cards),
              f"one card per register, name and buttons on the screen: {cards}")
        if os.environ.get("PAGE_PHONE_SCREENSHOT"):
            d.save_screenshot(os.environ["PAGE_PHONE_SCREENSHOT"])

        # The agent ends: the page says so at once, and shows no register online.
        pid = int(os.environ.get("PAGE_AGENT_PID", "0"))
        if pid > 0:
            os.kill(pid, signal.SIGTERM)
            banner = wait.until(lambda d: d.find_element(By.ID, "lost").text or None)
            check("потеряла связь с агентом" in banner, f"the page lost the agent: {banner!r}")
            states = [e.text for e in d.find_elements(By.CSS_SELECTOR, "#registers .online .link")]
            check(all(s == "неизвестно" for s in states), f"no register shown online without the agent: {states}")
    finally:
        d.quit()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
