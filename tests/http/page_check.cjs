// Drives the page in headless chromium: the handshake turns "#session=..." into the HttpOnly
// cookie and leaves the address without the token, the page shows the engine and follows
// /api/v1/events, and the policy blocks inline script.
//   node page_check.cjs URL CHROMIUM WORK_DIR
"use strict";
const { chromium } = require("playwright-core");
const fs = require("fs");
const path = require("path");

const [url, executablePath, work] = process.argv.slice(2);

function check(condition, message) {
  if (!condition) throw new Error(message);
  console.log("ok: " + message);
}

(async () => {
  const profile = fs.mkdtempSync(path.join(work, "profile-"));
  const args = [
    "--headless",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--no-first-run",
    "--disable-sync",
  ];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args,
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    const violations = [];
    page.on("console", (m) => console.log("page console: " + m.text()));
    await page.exposeFunction("reportViolation", (v) => violations.push(v));
    await page.addInitScript(() => {
      document.addEventListener("securitypolicyviolation", (e) =>
        window.reportViolation(e.violatedDirective));
    });

    const answer = await page.goto(url);
    check(answer.status() === 200, "the page answers 200");
    const csp = answer.headers()["content-security-policy"] || "";
    check(csp.startsWith("default-src 'self'; script-src 'self';"), "the page carries the policy");

    await page.waitForSelector('#session[data-state="ok"]', { timeout: 20000 });
    check(true, "the session is established");
    check(!page.url().includes("#session="), "the token left the address bar");
    // The page marks the session before the health answer's body is read and shown.
    await page.waitForSelector('#engine:not([data-state="pending"])', { timeout: 20000 });
    const engine = await page.textContent("#engine");
    check(engine.includes('"status":"running"'), "the engine status is shown: " + engine);

    const cookies = await context.cookies();
    const session = cookies.find((c) => c.name === "tavrin_session");
    check(session && session.httpOnly && session.sameSite === "Strict", "the cookie is HttpOnly and strict");

    await page.waitForSelector('#events[data-state="ok"]', { timeout: 20000 });
    await page.waitForFunction(
      () => document.getElementById("last-event").textContent.includes("tick"), null,
      { timeout: 20000 });
    check(true, "events arrive over /api/v1/events: " + (await page.textContent("#last-event")));

    // Inline script is refused by the policy.
    await page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.inlineRan = true;";
      document.head.appendChild(s);
    });
    await page.waitForTimeout(300);
    check(!(await page.evaluate(() => window.inlineRan === true)), "inline script did not run");
    check(violations.some((v) => v.startsWith("script-src")), "the browser reported the violation");

    // A reload without the fragment keeps the session through the cookie.
    await page.goto(url.split("#")[0]);
    await page.waitForSelector('#session[data-state="ok"]', { timeout: 20000 });
    check(true, "the cookie keeps the session after a reload");
    console.log("1 passed, 0 failed");
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
})().catch((err) => {
  console.error("FAIL: " + err.message);
  process.exit(1);
});
