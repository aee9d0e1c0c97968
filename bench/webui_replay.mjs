// Replay benchmark of the web page: a session of 5,000 messages (2,500
// turns, each a prompt and a markdown answer with a tool call and its
// result), opened in Debian's headless Chromium. Reports, as the median of a
// few page loads:
//   ready: from the navigation until the last answer is on the page and the
//     page has its state (the session's title), i.e. what a user sees first;
//   complete: until every older answer has been filled in above it too;
//   the longest task the page ran between the two (how responsive it stayed
//     while filling in), from the browser's long-task entries (50 ms and more).
//
// The session is written straight into a fresh home; a headless run whose
// model stalls owns it, so the page talks to a live engine.
//
// Usage: node webui_replay.mjs --kestro PATH --fake-model PATH --playwright DIR [--chromium PATH] [--loads N]
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const KESTRO = path.resolve(args.kestro);
const FAKE_MODEL = path.resolve(args["fake-model"]);
const CHROMIUM = args.chromium || "/usr/bin/chromium";
const LOADS = Number(args.loads || 5);
const TURNS = 2500;
const GUARD_MS = 120000;

const children = [];
process.on("exit", () => children.forEach((c) => c.exitCode === null && c.kill("SIGKILL")));

function start(cmd, argv, opts = {}) {
  const child = spawn(cmd, argv, { stdio: ["ignore", "pipe", "pipe"], ...opts });
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  children.push(child);
  return child;
}

async function until(what, probe) {
  const deadline = Date.now() + GUARD_MS;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("gave up waiting for " + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function writeSession(dir, workspace) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const now = new Date().toISOString();
  const lines = [];
  let seq = 0;
  const add = (e) => lines.push(JSON.stringify({ seq: ++seq, time: now, ...e }));
  add({ kind: "system", text: "You are kestro." });
  for (let t = 1; t <= TURNS; t++) {
    add({ kind: "status", state: "working" });
    add({ kind: "turn", turn_no: t, state: "start" });
    add({ kind: "message", turn_no: t, message: { role: "user", parts: [{ type: "text", text: `question ${t}: what is in file ${t}?` }] } });
    const answer =
      `Answer ${t}: the file holds **several** lines.\n\n- first point with \`code\`\n- second point\n\n` +
      "```\nsome code block\nwith two lines\n```\n";
    add({
      kind: "message",
      turn_no: t,
      message: {
        role: "assistant",
        parts: [
          { type: "text", text: answer },
          { type: "tool_call", call: { id: `c${t}`, name: "view_file", args: { path: `f${t}.txt` } } },
        ],
        finish_reason: "tool_calls",
      },
    });
    add({
      kind: "message",
      turn_no: t,
      message: {
        role: "user",
        parts: [{ type: "tool_result", result: { call_id: `c${t}`, name: "view_file", output: `line one\nline two of f${t}` } }],
      },
    });
    add({ kind: "turn", turn_no: t, state: "end" });
    add({ kind: "status", state: "done" });
  }
  fs.writeFileSync(path.join(dir, "events.jsonl"), lines.join("\n") + "\n", { mode: 0o600 });
  fs.writeFileSync(
    path.join(dir, "meta.json"),
    JSON.stringify({ id: "big", title: "question 1", workspace, created_at: now, updated_at: now, version: 1 }),
    { mode: 0o600 },
  );
  return fs.statSync(path.join(dir, "events.jsonl")).size;
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "kestro-webui-bench-"));
  try {
    const home = path.join(root, "home");
    const work = path.join(root, "work");
    fs.mkdirSync(work);
    const steps = path.join(root, "steps.json");
    fs.writeFileSync(steps, JSON.stringify([{ text: "never", stall_after: 0, stall_ms: 600000 }]));
    const model = start(FAKE_MODEL, ["--script", steps, "--ignore-stdin"]);
    const base = await until("the fake model", () => (/listening on (http:\/\/\S+)/.exec(model.output) || [])[1]);
    const init = spawnSync(KESTRO, ["init", "--home", home], { encoding: "utf8" });
    if (init.status !== 0) throw new Error("kestro init: " + init.stderr);
    fs.writeFileSync(path.join(home, ".env"), `PROVIDER=openai_compatible\nBASE_URL=${base}\nAPI_KEY=k\nMODEL=m\n`);
    const bytes = writeSession(path.join(home, "sessions", "big"), work);
    start(KESTRO, ["--home", home, "--workspace", work, "--session", "big", "-q", "--prompt", "one more"], { cwd: work });
    const lockPath = path.join(home, "sessions", "big", "lock.json");
    const lock = await until("the owner's address", () => {
      try {
        const l = JSON.parse(fs.readFileSync(lockPath, "utf8"));
        return l.addr && l.token ? l : null;
      } catch {
        return null;
      }
    });

    const { chromium } = await import(pathToFileURL(path.join(args.playwright, "index.mjs")).href);
    const browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--no-first-run"],
    });
    const ready = [];
    const complete = [];
    const longest = [];
    for (let i = 0; i < LOADS; i++) {
      const page = await browser.newPage();
      await page.addInitScript(() => {
        window.__longTasks = [];
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) window.__longTasks.push([e.startTime, e.duration]);
        }).observe({ type: "longtask", buffered: true });
      });
      const began = Date.now();
      await page.goto(`http://${lock.addr}/#token=${lock.token}`);
      await page.locator(".bubble.agent", { hasText: `Answer ${TURNS}:` }).waitFor({ timeout: GUARD_MS });
      await page.waitForFunction(() => document.title.endsWith(" — kestro"), null, { timeout: GUARD_MS });
      ready.push(Date.now() - began);
      const readyAt = await page.evaluate(() => performance.now());
      await page.waitForFunction((n) => document.getElementsByClassName("bubble agent").length >= n, TURNS, {
        polling: 50,
        timeout: GUARD_MS,
      });
      complete.push(Date.now() - began);
      const since = await page.evaluate((t) => window.__longTasks.filter(([s]) => s >= t).map(([, d]) => d), readyAt);
      longest.push(Math.round(Math.max(0, ...since)));
      await page.close();
    }
    await browser.close();
    const shown = (ms) => (ms > 0 ? String(ms) : "<50"); // long-task entries start at 50 ms
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
    console.log(`webui replay: ${TURNS * 2} messages (${(bytes / 1048576).toFixed(1)} MB log): ` +
      `page ready in ${median(ready)} ms (median of ${LOADS}; all: ${ready.join(", ")} ms); ` +
      `complete in ${median(complete)} ms (all: ${complete.join(", ")} ms); ` +
      `longest task meanwhile ${shown(median(longest))} ms (all: ${longest.map(shown).join(", ")} ms)`);
  } finally {
    for (const c of children) if (c.exitCode === null) c.kill("SIGKILL");
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (err) => {
  console.error(String(err && err.stack ? err.stack : err));
  process.exit(1);
});
