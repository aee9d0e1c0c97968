// Browser tests of kestro's web page: Debian's Chromium, driven by
// playwright-core, against the real kestro binary hosting a headless run
// whose model is the scripted fake-model server.
//
// One owner process walks through one session, so the checks run in order
// and each builds on the state the previous one left:
//   the token taken from the address, a tab without it, a slash command,
//   a streamed answer with markup shown as text and a reload in the middle of
//   it, a network pause with a note, an upload kept pending and "Retry now",
//   a tool call box turning done, the upload attached to the next prompt,
//   Stop, and the engine-stopped banner when the owner exits. A second
//   owner then hosts a long session written beforehand, which the page must
//   open at its end and fill in above.
//
// The headless run stays alive between prompts because its first turn leaves
// a background task running (the run waits for it); the test ends the run
// with a shutdown request.
//
// Usage: node run.mjs --kestro PATH --fake-model PATH --out DIR [--playwright DIR] [--chromium PATH]
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";
import zlib from "node:zlib";

const args = parseArgs(process.argv.slice(2));
const KESTRO = args.kestro && path.resolve(args.kestro);
const FAKE_MODEL = args["fake-model"] && path.resolve(args["fake-model"]);
const OUT = path.resolve(args.out || "browser-test-out");
const PLAYWRIGHT = args.playwright || path.join(path.dirname(KESTRO || "."), "npm", "node_modules", "playwright-core");
const CHROMIUM = args.chromium || "/usr/bin/chromium";
const GUARD_MS = 30000; // a guard against hanging, never a measure of speed

function parseArgs(list) {
  const out = {};
  for (let i = 0; i < list.length; i += 2) out[list[i].replace(/^--/, "")] = list[i + 1];
  return out;
}

const results = { passed: 0, failed: 0 };
const children = [];
let scratch = ""; // the test's home and workspace, removed after a clean run

function stopChildren() {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGTERM");
}
process.on("exit", stopChildren);

function log(line) {
  process.stdout.write(line + "\n");
}

async function check(name, fn) {
  try {
    await fn();
    results.passed++;
    log("ok - " + name);
  } catch (err) {
    results.failed++;
    log("not ok - " + name + "\n  " + String(err && err.stack ? err.stack : err).replace(/\n/g, "\n  "));
    throw err; // later checks depend on this one
  }
}

function assert(cond, message) {
  if (!cond) throw new Error(message);
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function until(what, fn) {
  const end = Date.now() + GUARD_MS;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("gave up waiting for " + what);
    await sleep(50);
  }
}

// A small red PNG, written by hand so the test needs no image files.
function redPNG(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const t = Buffer.concat([Buffer.from(type), data]);
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(t));
    return Buffer.concat([len, t, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(w * 3, Buffer.from([210, 40, 40]))]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const MARKUP_ANSWER = [
  'Here is <b>markup</b> & <img src=x onerror="window.__pwned=1"> with **bold** and `code`.',
  "",
  "## Steps",
  "- see [the guide](https://example.org/guide) or [this](javascript:window.__pwned=2)",
  "- *then* stop",
  "",
  "```js",
  "let a = '<i>x</i>';",
  "```",
].join("\n");

// The model's answers, one step per request, in the order the checks cause them.
const STEPS = [
  // the owner's own prompt: start a background task, so the run stays up
  { tool_calls: [{ name: "run_command", id: "bg1", arguments: { command: "sleep 600", background: true } }] },
  { text: "The helper runs in the background.", usage: { prompt: 900, completion: 12 } },
  // "show me some markup": streamed, with a pause in the middle for a reload
  // (OpenAI events: the role, 4 reasoning pieces, then the text's 8: the stall comes after 2 of them)
  {
    reasoning: "Thinking it over",
    text: MARKUP_ANSWER,
    pieces: 4,
    stall_after: 7,
    stall_ms: 3000,
    usage: { prompt: 950, completion: 30 },
  },
  // "take a break": a server error, and with no retries a network pause
  { http_error: { status: 503, message: "upstream overloaded" } },
  // after "Retry now": a tool call, then the answer
  {
    tool_calls: [
      { name: "view_file", id: "v1", arguments: { path: "a.txt" } },
      { name: "view_file", id: "v2", arguments: { path: "missing.txt" } },
    ],
    usage: { prompt: 1100, completion: 9 },
  },
  { text: "The file says hello.", usage: { prompt: 1234, completion: 8, cached: 200 } },
  // the prompt that carries the upload
  { text: "A small red square.", usage: { prompt: 1500, completion: 6 } },
  // "keep going": an answer that never finishes, for Stop
  { text: "Working on it slowly", pieces: 4, stall_after: 3, stall_ms: 0 },
  // "/compact": the summary
  { text: "The user tried markup, a pause, a file and a picture.", usage: { prompt: 1600, completion: 14 } },
];

function startProcess(cmd, argv, opts, logName) {
  const out = fs.openSync(path.join(OUT, logName), "w");
  const child = spawn(cmd, argv, { ...opts, stdio: ["ignore", "pipe", out] });
  children.push(child);
  child.output = "";
  child.stdout.on("data", (d) => {
    child.output += d.toString();
    fs.appendFileSync(path.join(OUT, logName), d);
  });
  child.exited = new Promise((resolve) => {
    child.on("exit", (code, sig) => resolve({ code, sig }));
    child.on("error", (err) => {
      child.output += "\n" + String(err);
      resolve({ code: -1, sig: null });
    });
  });
  return child;
}

async function setUp() {
  fs.rmSync(OUT, { recursive: true, force: true });
  fs.mkdirSync(OUT, { recursive: true });
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-browser-"));
  scratch = root;
  const home = path.join(root, "home");
  const work = path.join(root, "work");
  fs.mkdirSync(work);
  fs.writeFileSync(path.join(work, "a.txt"), "hello\n");
  fs.writeFileSync(path.join(root, "red.png"), redPNG(24, 16));

  const steps = path.join(root, "steps.json");
  fs.writeFileSync(steps, JSON.stringify(STEPS));
  const model = startProcess(
    FAKE_MODEL,
    ["--script", steps, "--log", path.join(OUT, "model-requests.jsonl"), "--ignore-stdin"],
    {},
    "fake-model.log",
  );
  const base = await until("the fake model's address", () => (/listening on (http:\/\/\S+)/.exec(model.output) || [])[1]);

  const init = spawnSync(KESTRO, ["init", "--home", home], { encoding: "utf8" });
  assert(init.status === 0, "kestro init failed: " + init.stderr);
  fs.writeFileSync(
    path.join(home, ".env"),
    [
      "PROVIDER=openai_compatible",
      "BASE_URL=" + base,
      "API_KEY=test-key",
      "MODEL=fake-model",
      "CONTEXT_LIMIT=100000",
      "COMPACT_AT=80%",
      "VISION=true",
      "",
    ].join("\n"),
  );
  const cfg = JSON.parse(fs.readFileSync(path.join(home, "config.json"), "utf8"));
  cfg.network = { ...cfg.network, max_retries: 0, auto_pause: 1, pause_retry_minutes: 30 };
  cfg.permissions = { ...cfg.permissions, run_command: "allow" };
  fs.writeFileSync(path.join(home, "config.json"), JSON.stringify(cfg, null, 2));

  const owner = startProcess(
    KESTRO,
    ["--home", home, "--workspace", work, "--session", "web", "--prompt", "start the helper"],
    { cwd: work },
    "owner.log",
  );
  const lockPath = path.join(home, "sessions", "web", "lock.json");
  const lock = await until("the session lock with the endpoint", () => {
    try {
      const l = JSON.parse(fs.readFileSync(lockPath, "utf8"));
      return l.addr && l.token ? l : null;
    } catch (_) {
      return null;
    }
  });
  const api = async (method, p, body) => {
    const res = await fetch("http://" + lock.addr + p, {
      method,
      headers: { Authorization: "Bearer " + lock.token },
      body,
    });
    return res.json();
  };
  await until("the first turn to leave its background task running", async () => {
    const st = await api("GET", "/api/state");
    return st.state === "waiting_bg";
  });
  return { root, home, work, owner, model, lock, api, png: path.join(root, "red.png") };
}

// A long session written straight into a home of its own, owned by a
// headless run whose model never answers: LONG_TURNS turns of a prompt, an
// answer with a tool call and its result. The last turn's call is followed
// by status events before its result comes, so the call lies far before the
// events a page shows first.
const LONG_TURNS = 400;
const SLOW_GAP = 450;

function writeLongSession(dir, workspace) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const now = new Date().toISOString();
  const lines = [];
  const add = (e) => lines.push(JSON.stringify({ seq: lines.length + 1, time: now, ...e }));
  const message = (t, role, parts) => add({ kind: "message", turn_no: t, message: { role, parts } });
  for (let t = 1; t <= LONG_TURNS; t++) {
    add({ kind: "turn", turn_no: t, state: "start" });
    message(t, "user", [{ type: "text", text: `question ${t}` }]);
    message(t, "assistant", [
      { type: "text", text: `Answer ${t}: see **file** ${t}.` },
      { type: "tool_call", call: { id: `c${t}`, name: "view_file", args: { path: `f${t}.txt` } } },
    ]);
    if (t === LONG_TURNS) for (let i = 0; i < SLOW_GAP; i++) add({ kind: "status", state: "working" });
    message(t, "user", [{ type: "tool_result", result: { call_id: `c${t}`, name: "view_file", output: `contents of f${t}` } }]);
    add({ kind: "turn", turn_no: t, state: "end" });
  }
  fs.writeFileSync(path.join(dir, "events.jsonl"), lines.join("\n") + "\n", { mode: 0o600 });
  fs.writeFileSync(
    path.join(dir, "meta.json"),
    JSON.stringify({ id: "long", title: "question 1", workspace, created_at: now, updated_at: now, version: 1 }),
    { mode: 0o600 },
  );
}

async function startLongSession(root) {
  const home = path.join(root, "long-home");
  const work = path.join(root, "long-work");
  fs.mkdirSync(work);
  const steps = path.join(root, "long-steps.json");
  fs.writeFileSync(steps, JSON.stringify([{ text: "never", stall_after: 0, stall_ms: 600000 }]));
  const model = startProcess(FAKE_MODEL, ["--script", steps, "--ignore-stdin"], {}, "long-fake-model.log");
  const base = await until("the second fake model's address", () => (/listening on (http:\/\/\S+)/.exec(model.output) || [])[1]);
  const init = spawnSync(KESTRO, ["init", "--home", home], { encoding: "utf8" });
  assert(init.status === 0, "kestro init failed: " + init.stderr);
  fs.writeFileSync(path.join(home, ".env"), `PROVIDER=openai_compatible\nBASE_URL=${base}\nAPI_KEY=k\nMODEL=m\n`);
  writeLongSession(path.join(home, "sessions", "long"), work);
  startProcess(KESTRO, ["--home", home, "--workspace", work, "--session", "long", "-q", "--prompt", "one more"], { cwd: work }, "long-owner.log");
  const lockPath = path.join(home, "sessions", "long", "lock.json");
  return until("the long session's lock", () => {
    try {
      const l = JSON.parse(fs.readFileSync(lockPath, "utf8"));
      return l.addr && l.token ? l : null;
    } catch (_) {
      return null;
    }
  });
}

async function launchBrowser(root) {
  const { chromium } = await import(pathToFileURL(path.join(PLAYWRIGHT, "index.mjs")).href);
  const profile = path.join(root, "chromium-profile");
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1100, height: 760 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

// Facts about the page gathered while it runs.
function watch(page, seen) {
  page.on("console", (m) => {
    if (/Content.Security.Policy|Refused to/i.test(m.text())) seen.csp.push(m.text());
    if (m.type() === "error") seen.errors.push(m.text());
  });
  page.on("pageerror", (e) => seen.errors.push(String(e)));
  page.on("request", (r) => seen.urls.push(r.url()));
}

async function send(page, text) {
  await page.fill("#input", text);
  await page.press("#input", "Enter");
}

const count = (page, sel) => page.locator(sel).count();
const textOf = (page, sel) => page.locator(sel).innerText();
const isVisible = (page, sel) => page.locator(sel).isVisible();

async function main() {
  assert(KESTRO && FAKE_MODEL, "usage: node run.mjs --kestro PATH --fake-model PATH --out DIR");
  const env = await setUp();
  const { lock, api } = env;
  const ctx = await launchBrowser(env.root);
  const seen = { csp: [], errors: [], urls: [] };
  let page = ctx.pages()[0] || (await ctx.newPage());
  watch(page, seen);
  const pageURL = "http://" + lock.addr + "/";

  try {
    await check("opening the printed address takes the token and cleans the address", async () => {
      await page.goto(pageURL + "#token=" + lock.token);
      await page.waitForFunction(() => document.title.endsWith(" — kestro"), null, { timeout: GUARD_MS });
      assert(!page.url().includes("token"), "the address still holds the token: " + page.url());
      const stored = await page.evaluate(() => sessionStorage.getItem("kestro-token"));
      assert(stored === lock.token, "the token is not in session storage");
      // the session's title comes from its first prompt
      assert((await textOf(page, "#title")) === "start the helper", "title: " + (await textOf(page, "#title")));
      assert((await page.title()) === "start the helper — kestro", "document title");
      assert((await textOf(page, "#subline")).startsWith("web · fake-model · "), "sub-line");
      // the replay: the first turn's tool box and answer
      await page.locator(".tool .tool-state.done").first().waitFor({ timeout: GUARD_MS });
      assert((await textOf(page, ".tool .tool-name")) === "run_command", "tool name");
      assert((await count(page, ".bubble.agent")) === 1, "one answer replayed");
      assert((await textOf(page, "#status-text")) === "waiting for background tasks", "status pill");
      assert(await isVisible(page, "#send"), "Send shows when not busy");
    });

    await check("a tab without the token is not authorised", async () => {
      const other = await ctx.newPage();
      await other.goto(pageURL);
      await other.locator("#banner").waitFor({ timeout: GUARD_MS });
      assert((await textOf(other, "#title")) === "Not authorised", "title");
      assert(
        (await textOf(other, "#banner")) ===
          'Open this page with the full URL that kestro printed: it carries the access token after "#token=".',
        "banner",
      );
      await other.close();
    });

    await check("a slash command's reply shows in a system box", async () => {
      await send(page, "/help");
      await page.locator(".box.system").first().waitFor({ timeout: GUARD_MS });
      assert((await textOf(page, ".box.system")).includes("/stop"), "the help text lists /stop");
      assert((await page.inputValue("#input")) === "", "the text area is cleared");
    });

    await check("a prompt's streamed answer is rendered once, markup as text, across a reload", async () => {
      await page.evaluate(() => {
        new MutationObserver((records) => {
          for (const r of records)
            for (const n of r.addedNodes)
              if (n.nodeType === 1 && (n.matches(".thinking") || n.querySelector(".thinking"))) window.__sawThinking = true;
        }).observe(document.getElementById("log"), { childList: true, subtree: true });
      });
      await send(page, "show me some markup");
      await page.locator(".bubble.you", { hasText: "show me some markup" }).waitFor({ timeout: GUARD_MS });
      // the first pieces arrive, then the model stalls: reload in the middle
      await page.locator(".bubble.agent.streaming", { hasText: "Here" }).waitFor({ timeout: GUARD_MS });
      assert(await page.evaluate(() => window.__sawThinking === true), "the reasoning showed as thinking");
      // After the reload the first stream ends at once: the page must
      // reconnect from where it was and still show everything once.
      let streams = 0;
      await page.route("**/api/stream*", (route) => {
        streams++;
        if (streams === 1) return route.fulfill({ status: 200, contentType: "text/event-stream", body: "" });
        return route.continue();
      });
      await page.reload();
      await page.locator(".bubble.agent:not(.streaming)", { hasText: "with bold and code" }).waitFor({ timeout: GUARD_MS });
      const answers = await page.locator(".bubble.agent").allInnerTexts();
      assert(answers.filter((t) => t.includes("Here is")).length === 1, "answer shown once: " + JSON.stringify(answers));
      assert((await count(page, ".bubble.you")) === 2, "each prompt shown once");
      const bubble = page.locator(".bubble.agent", { hasText: "Here is" });
      const text = await bubble.innerText();
      assert(text.includes("<b>markup</b>") && text.includes('<img src=x onerror="window.__pwned=1">'), "markup as text: " + text);
      assert((await bubble.locator("img, b, i").count()) === 0, "no element came from the answer's markup");
      assert((await bubble.locator("p strong").innerText()) === "bold", "markdown bold");
      assert((await bubble.locator("p code").innerText()) === "code", "markdown code");
      assert((await bubble.locator("h4").innerText()) === "Steps", "heading");
      assert((await bubble.locator("ul > li").count()) === 2, "list");
      assert((await bubble.locator("li em").innerText()) === "then", "emphasis");
      const links = bubble.locator("a");
      assert((await links.count()) === 1, "only the web address became a link");
      assert((await links.getAttribute("href")) === "https://example.org/guide", "link address");
      assert((await links.getAttribute("target")) === "_blank", "link opens a new tab");
      assert((await links.getAttribute("rel")) === "noopener noreferrer", "link passes no opener or referrer");
      assert((await bubble.locator(".codeblock .lang").innerText()) === "js", "code block language");
      assert((await bubble.locator(".codeblock code").innerText()) === "let a = '<i>x</i>';", "code block text");
      assert((await page.evaluate(() => window.__pwned)) === undefined, "the answer's script ran");
      assert(!page.url().includes("token"), "reload kept the address clean");
      assert(streams >= 2, "the page reconnected after its stream ended");
      await page.unroute("**/api/stream*");
    });

    await check("a network pause shows its state, and text sent meanwhile is a note", async () => {
      await send(page, "take a break");
      await page.locator("#retry").waitFor({ state: "visible", timeout: GUARD_MS });
      assert((await textOf(page, "#status-text")) === "paused — network trouble", "pill");
      assert((await textOf(page, "#banner")).includes("Use resume to retry now."), "pause detail in the banner");
      assert(await isVisible(page, "#stop"), "Stop shows while paused");
      assert(!(await isVisible(page, "#send")), "Send hides while paused");
      assert((await page.getAttribute("#input", "placeholder")) === "Send a note to the agent…", "placeholder");

      await page.setInputFiles("#picker", env.png);
      await page.locator("#chips .chip", { hasText: "red.png · " }).waitFor({ timeout: GUARD_MS });
      await send(page, "a note while paused");
      await page.locator(".note", { hasText: "note sent: a note while paused" }).waitFor({ timeout: GUARD_MS });
      assert((await count(page, "#chips .chip")) === 1, "the attachment stays pending");
      await page.setViewportSize({ width: 640, height: 760 });
      await page.screenshot({ path: path.join(OUT, "paused-narrow.png") });
      assert(!(await isVisible(page, "#meter")), "the meter hides on a narrow screen");
      await page.setViewportSize({ width: 1100, height: 760 });
    });

    await check("Retry now resumes; the tool box turns done and the meter follows", async () => {
      await page.click("#retry");
      const found = page.locator(".tool", { hasText: '{"path":"a.txt"}' });
      const missing = page.locator(".tool", { hasText: '{"path":"missing.txt"}' });
      await found.locator(".tool-state.done").waitFor({ timeout: GUARD_MS });
      await missing.locator(".tool-state.error").waitFor({ timeout: GUARD_MS });
      await missing.locator("summary").click();
      assert((await missing.locator(".tool-body .label").allInnerTexts()).join(",").toLowerCase() === "arguments,error", "error label");
      await page.locator(".bubble.agent", { hasText: "The file says hello." }).waitFor({ timeout: GUARD_MS });
      await page.waitForFunction(
        () => document.getElementById("status-text").textContent === "waiting for background tasks",
        null,
        { timeout: GUARD_MS },
      );
      assert(!(await isVisible(page, "#banner")), "the pause banner is gone");
      await found.locator("summary").click();
      assert((await found.locator(".tool-body").innerText()).includes("hello"), "the result is shown");
      assert((await textOf(page, "#ctx-now")) === "1.2k", "context size: " + (await textOf(page, "#ctx-now")));
      assert((await textOf(page, "#ctx-max")) === " / 80k", "threshold: " + (await textOf(page, "#ctx-max")));
      assert((await page.locator(".note", { hasText: "a note while paused" }).count()) >= 1, "the note");
    });

    await check("the pending upload goes with the next prompt and shows as a thumbnail", async () => {
      await send(page, "what is in this picture?");
      const you = page.locator(".bubble.you", { hasText: "what is in this picture?" });
      await you.waitFor({ timeout: GUARD_MS });
      const img = you.locator("img.thumb");
      await page.waitForFunction((el) => el && el.complete && el.naturalWidth === 24, await img.elementHandle(), {
        timeout: GUARD_MS,
      });
      assert((await img.getAttribute("src")).startsWith("blob:"), "the thumbnail comes from an object URL");
      assert((await count(page, "#chips .chip")) === 0, "the attachments were cleared");
      await page.locator(".bubble.agent", { hasText: "A small red square." }).waitFor({ timeout: GUARD_MS });
    });

    await check("Stop ends a running turn", async () => {
      await send(page, "keep going");
      await page.locator(".bubble.agent.streaming", { hasText: "Working" }).waitFor({ timeout: GUARD_MS });
      assert(await isVisible(page, "#stop"), "Stop shows while working");
      await page.click("#stop");
      await page.locator(".box.warning", { hasText: "stopped" }).waitFor({ timeout: GUARD_MS });
      await page.locator("#send").waitFor({ state: "visible", timeout: GUARD_MS });
      assert(!(await isVisible(page, "#stop")), "Stop hides");
    });

    await check("slash commands: a compaction divider and the detached notice", async () => {
      await send(page, "/compact");
      await page.locator(".box.system", { hasText: "Conversation compacted." }).waitFor({ timeout: GUARD_MS });
      const divider = page.locator(".divider summary", { hasText: "context compacted — " });
      await divider.waitFor({ timeout: GUARD_MS });
      await divider.click();
      assert(
        (await page.locator(".divider").last().innerText()).includes("The user tried markup, a pause, a file and a picture."),
        "the summary opens under the divider",
      );
      await send(page, "/exit");
      await page
        .locator(".box.system", {
          hasText: "This page is detached. The agent keeps running; reopen it with kestro --session web --ui web",
        })
        .waitFor({ timeout: GUARD_MS });
      await page.screenshot({ path: path.join(OUT, "main-view.png") });
      await page.emulateMedia({ colorScheme: "dark" });
      await page.screenshot({ path: path.join(OUT, "main-view-dark.png") });
      await page.emulateMedia({ colorScheme: "light" });
    });

    await check("the page says the engine stopped when the owner exits", async () => {
      await api("POST", "/api/shutdown");
      await env.owner.exited;
      await page.waitForFunction(
        () => document.getElementById("status-text").textContent === "engine stopped",
        null,
        { timeout: GUARD_MS },
      );
      assert(
        (await textOf(page, "#banner")) ===
          "The engine for this session has stopped. Start it again with: kestro --session web --ui web",
        "banner: " + (await textOf(page, "#banner")),
      );
      await page.screenshot({ path: path.join(OUT, "engine-stopped.png") });
    });

    await check("a long session opens at its end and fills in every older entry once, in order", async () => {
      const long = await startLongSession(env.root);
      const p = await ctx.newPage();
      watch(p, seen);
      // as on a busy machine: the older entries join the page over many frames,
      // while layout keeps moving the scroll position
      const cdp = await ctx.newCDPSession(p);
      await cdp.send("Emulation.setCPUThrottlingRate", { rate: 4 });
      await p.goto("http://" + long.addr + "/#token=" + long.token);
      await p.locator(".bubble.agent", { hasText: `Answer ${LONG_TURNS}:` }).waitFor({ timeout: GUARD_MS });
      await p.waitForFunction((n) => document.getElementsByClassName("bubble agent").length >= n, LONG_TURNS, {
        polling: 100,
        timeout: GUARD_MS,
      });
      // the older entries went in above a reader who stayed at the end
      const atEnd = () => {
        const log = document.getElementById("log");
        return log.scrollHeight - log.scrollTop - log.clientHeight < 80;
      };
      await p.waitForFunction(atEnd, null, { timeout: GUARD_MS });
      assert(!(await isVisible(p, "#latest")), "the page offers to go to the latest entries");
      await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
      // the reader's wheel lets go of the end, "latest" takes them back
      await p.locator("#log").hover();
      await p.mouse.wheel(0, -3000);
      await p.locator("#latest").waitFor({ state: "visible", timeout: GUARD_MS });
      await p.waitForTimeout(300);
      assert(!(await p.evaluate(atEnd)), "the page pulled the reader back to the end");
      await p.locator("#latest").click();
      await p.locator("#latest").waitFor({ state: "hidden", timeout: GUARD_MS });
      assert(await p.evaluate(atEnd), "latest did not go to the end");
      const numbers = (texts, re) => texts.map((t) => Number((re.exec(t) || [])[1]));
      // text contents: entries out of view are not rendered, so they have no inner text
      const answers = numbers(await p.locator(".bubble.agent").allTextContents(), /^Answer (\d+):/);
      const expected = Array.from({ length: LONG_TURNS }, (_, i) => i + 1);
      assert(JSON.stringify(answers) === JSON.stringify(expected), "answers out of order or repeated: " + answers.join(","));
      const prompts = await p.locator(".bubble.you").allTextContents();
      assert(
        JSON.stringify(prompts) === JSON.stringify([...expected.map((n) => "question " + n), "one more"]),
        "prompts: " + prompts.slice(-3).join(" | ") + " (" + prompts.length + ")",
      );
      // every result found its call's box, the slow one too
      assert((await count(p, ".tool")) === LONG_TURNS, "one box per call: " + (await count(p, ".tool")));
      assert((await count(p, ".tool .tool-state.done")) === LONG_TURNS, "every box is done");
      assert((await count(p, ".box")) === 0, "a result shown outside its box");
      for (const n of [1, LONG_TURNS]) {
        const box = p.locator(".tool", { hasText: `{"path":"f${n}.txt"}` });
        await box.locator("summary").click();
        const body = await box.locator(".tool-body").textContent();
        assert(body.includes(`"path": "f${n}.txt"`) && body.includes(`contents of f${n}`), `box ${n} when opened: ` + body);
      }
      await p.close();
    });

    await check("the token never travelled in an address and the policy held", async () => {
      const leaked = seen.urls.filter((u) => u.includes(lock.token) && !u.includes("#token="));
      assert(leaked.length === 0, "token in request addresses: " + leaked.join(", "));
      assert(seen.csp.length === 0, "policy violations: " + seen.csp.join(" | "));
      const unexpected = seen.errors.filter((e) => !/Failed to load resource|ERR_CONNECTION_REFUSED|network error/i.test(e));
      assert(unexpected.length === 0, "page errors: " + unexpected.join(" | "));
    });
  } finally {
    await ctx.close().catch(() => {});
  }
}

let code = 0;
try {
  await main();
} catch (err) {
  if (results.failed === 0) {
    results.failed++;
    log("not ok - setting up\n  " + String(err && err.stack ? err.stack : err));
  }
  code = 1;
} finally {
  stopChildren();
  await Promise.all(children.map((c) => c.exited));
  log(`${results.passed} passed, ${results.failed} failed`);
  if (code) log("logs and screenshots: " + OUT + (scratch ? "; the session: " + scratch : ""));
  else if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
}
process.exit(code);
