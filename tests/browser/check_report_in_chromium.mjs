// The profiler's HTML report of a real program, loaded in the machine's
// headless Chromium through a DevTools client that records every request
// and console message: the page loads nothing beyond its own file, logs no
// error, shows its charts (a screenshot is kept), its kernel bars are drawn
// longer for kernels of more device time, as the text report has them, and
// at 800, 1,400 and 1,920 px nothing in a chart lies outside it.
//
// usage: node check_report_in_chromium.mjs <chromium> <program> <screenshot.png> [program argument]
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const [executablePath, program, screenshot, argument] = process.argv.slice(2);
const failures = [];
const expect = (condition, what) => condition || failures.push(what);
// A step's deadline: its base milliseconds times the factor ctest hands
// every test (cmake/test_time.cmake), for a hang, never a slow machine.
const factor = Number(process.env.KX_TEST_TIME_FACTOR || process.env.KX_TEST_TIME_SCALE || 1);
const deadline = (ms) => Math.ceil(ms * factor);
// Awaits a step, a deadline reached reported as the hang of that step.
const step = async (what, promise) => {
  try {
    return await promise;
  } catch (error) {
    if (error.name === "TimeoutError") {
      console.error(`hang: ${what} did not end within its deadline: ${error.message}`);
      process.exit(1);
    }
    throw error;
  }
};

const folder = mkdtempSync(join(tmpdir(), "kx-browser-"));
const run = spawnSync(program, argument ? [argument] : [], {
  env: {
    ...process.env,
    OPENCLWRAPPER_PROPERTIES: `debug.egl.profiler=1,debug.cl.profiler=1,debug.cl.profiler.output_dir=${folder},debug.dvk.log_file=${folder}/log`,
  },
  encoding: "utf8",
  timeout: deadline(60000),
});
if (run.error && run.error.code === "ETIMEDOUT") {
  console.error(`hang: the program did not end within its deadline, ${deadline(60000)} ms:\n${run.stdout}${run.stderr}`);
  process.exit(1);
}
if (run.status !== 0) {
  console.error(`the program failed (${run.status ?? run.signal}):\n${run.stdout}${run.stderr}`);
  process.exit(1);
}

// Each kernel's execution total from the text report (its rows: the name,
// Count, four execution and four wait figures, Untimed).
const device = readFileSync(join(folder, "device_timing.txt"), "utf8").split("\n");
const kernelTimes = new Map();
for (const line of device.slice(2)) {
  if (line.startsWith("Device timing")) break;
  const fields = line.trim().split(/\s+/);
  if (fields.length === 11) kernelTimes.set(fields[0], Number(fields[2]));
}

const page_url = pathToFileURL(join(folder, "report.html")).href;
const browser = await step("Chromium's start", chromium.launch({
  executablePath,
  headless: true,
  // The sandbox cannot start as root; elsewhere it stays on.
  args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
  timeout: deadline(20000),
}));
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const requests = [];
  const messages = [];
  page.on("request", (request) => requests.push(request.url()));
  page.on("console", (message) => messages.push(`${message.type()}: ${message.text()}`));
  page.on("pageerror", (error) => messages.push(`error: ${error.message}`));
  page.on("requestfailed", (request) => messages.push(`error: request failed ${request.url()}`));
  page.setDefaultTimeout(deadline(30000));
  await step("the page's load", page.goto(page_url, { waitUntil: "load", timeout: deadline(10000) }));
  await page.screenshot({ path: screenshot, fullPage: true });
  const shot = statSync(screenshot).size;
  expect(shot > 20000, `a screenshot with something in it: ${shot} bytes`);

  expect(requests.length >= 1 && requests.every((url) => url === page_url),
         `requests beyond the page's own file: ${JSON.stringify(requests)}`);
  expect(!messages.some((m) => m.startsWith("error")), `console errors: ${JSON.stringify(messages)}`);

  // The bars as drawn: their on-screen lengths, in the order of the page.
  const bars = await page.$$eval("#kernel-bars rect.bar", (rects) =>
    rects.map((r) => ({ name: r.dataset.name, width: r.getBoundingClientRect().width })));
  expect(bars.length === kernelTimes.size && bars.length > 0,
         `a bar per kernel: ${JSON.stringify(bars)} against ${JSON.stringify([...kernelTimes])}`);
  const byTime = [...bars].sort((a, b) => kernelTimes.get(b.name) - kernelTimes.get(a.name));
  for (let i = 1; i < byTime.length; ++i)
    expect(byTime[i - 1].width >= byTime[i].width,
           `${byTime[i - 1].name} (${kernelTimes.get(byTime[i - 1].name)} us) drawn shorter than ${byTime[i].name}: ${JSON.stringify(bars)}`);
  if (byTime.length > 1)
    expect(byTime[0].width > byTime[byTime.length - 1].width, `bars of one length: ${JSON.stringify(bars)}`);

  // Every chart is drawn, with something in it.
  for (const id of ["kernel-bars", "function-bars", "strips"]) {
    const box = await page.$eval(`#${id}`, (svg) => {
      const r = svg.getBoundingClientRect();
      return { width: r.width, height: r.height, shapes: svg.querySelectorAll("rect.bar, path").length };
    }).catch(() => null);
    expect(box && box.width > 100 && box.height > 10 && box.shapes > 0, `chart #${id} drawn: ${JSON.stringify(box)}`);
  }
  const filled = await page.$$eval("#strips path", (paths) => paths.map((p) => p.getBBox().width));
  expect(filled.length >= 2 && filled.every((w) => w > 0), `queue and thread strips filled: ${JSON.stringify(filled)}`);

  // Nothing clipped at the widths pages are read at: each chart fits the
  // page's width, every label, value and axis text lies inside its chart's
  // box, and no element that hides its overflow has any.
  for (const width of [800, 1400, 1920]) {
    await page.setViewportSize({ width, height: 900 });
    const faults = await page.evaluate(() => {
      const found = [];
      const view = document.documentElement.clientWidth;
      const inside = (r, box) =>
        r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
      for (const chart of document.querySelectorAll("#kernel-bars, #function-bars, #strips")) {
        const box = chart.getBoundingClientRect();
        if (box.right > view + 0.5) found.push(`#${chart.id} ends at ${box.right} px in a page ${view} px wide`);
        for (const part of chart.querySelectorAll(".label, .value, text")) {
          const range = document.createRange();
          range.selectNodeContents(part);
          const r = range.getBoundingClientRect();
          if (r.width > 0 && !inside(r, box))
            found.push(`#${chart.id}: "${part.textContent}" at ${JSON.stringify(r)} outside ${JSON.stringify(box)}`);
        }
      }
      for (const element of document.body.querySelectorAll("*")) {
        if (element instanceof SVGElement) continue;
        const style = getComputedStyle(element);
        if ((style.overflowX === "hidden" || style.overflowX === "clip") && element.scrollWidth > element.clientWidth + 1)
          found.push(`${element.tagName}#${element.id} hides ${element.scrollWidth - element.clientWidth} px`);
      }
      return found;
    });
    for (const f of faults) expect(false, `at ${width} px: ${f}`);
  }
  console.log(`loaded ${page_url}: ${requests.length} request, ${messages.length} console messages, bars ${JSON.stringify(bars)}`);
} finally {
  await browser.close();
}
if (failures.length) {
  for (const f of failures) console.log(`FAILED: ${f}`);
  console.log(`kept for a look: ${folder}`);
  process.exit(1);
}
rmSync(folder, { recursive: true, force: true });
console.log(`screenshot: ${screenshot}`);
