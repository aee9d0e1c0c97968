// kestro's web page: a thin view over the control API of the process that
// hosts the engine. It replays the session's event log, follows the event
// stream, and sends prompts, notes, slash commands, stops, retries and
// uploads. Everything shown is built as document nodes (never as markup), so
// nothing the model or a tool writes can become HTML.
"use strict";

(() => {
  const TOKEN_KEY = "kestro-token";
  const RESULT_VIEW_LIMIT = 20000;
  const STICK_DISTANCE = 80;
  // How long after the reader's wheel, touch or key a scroll counts as
  // theirs (smooth scrolling goes on after the input), and how long after the
  // page added to the log its layout may still move the scroll position.
  const READER_SCROLL_MS = 1000;
  const SETTLE_MS = 1000;
  const POLL_MS = 4000;
  // A long session opens with its latest events; the older ones join the
  // page above them in slices short enough to keep it responsive.
  const REPLAY_FIRST = 300;
  const BACKFILL_SLICE_MS = 12;

  // ---- page state (memory only) ----
  const S = {
    token: "",
    lastSeq: 0,
    state: "idle",
    detail: "",
    compactAt: 0,
    ctxSize: 0,
    counters: null,
    session: "",
    pending: [], // {path, name, size}
    streamEl: null,
    streamText: "",
    streamDrawQueued: false,
    tools: new Map(), // call id -> tool element parts
    stuck: true,
    readerScrolledAt: -Infinity, // when the reader last turned a wheel, touched or pressed a key
    readerHolding: false, // a pointer held down on the log, as when dragging its scroll bar
    grewAt: -Infinity, // when the page last added to the log or changed an entry
    conn: null, // AbortController of the open stream
    attempts: 0,
    activity: "",
    closed: false,
    replaying: false, // while the log is replayed, scroll once at the end
    replayInto: null, // the fragment that gathers the replayed entries
    // While older events are added above the latest ones: they only build
    // their entries and leave the live state (stream, meter) alone.
    backfilling: false,
    pollTimer: 0,
    // When the newest answer was stored: stream chunks stamped no later
    // belong to it and must not start a second bubble.
    lastAnswerAt: 0,
  };

  const $ = (id) => document.getElementById(id);
  const el = {};

  // ---- small helpers ----
  function h(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function shortTokens(n) {
    n = Number(n) || 0;
    if (n >= 1e6) return (n >= 1e7 ? String(Math.round(n / 1e6)) : (n / 1e6).toFixed(1)) + "M";
    if (n >= 1e3) return (n >= 1e4 ? String(Math.round(n / 1e3)) : (n / 1e3).toFixed(1)) + "k";
    return String(n);
  }

  function humanBytes(n) {
    n = Number(n) || 0;
    if (n >= 1048576) return (n / 1048576).toFixed(1) + " MB";
    if (n >= 1024) return Math.round(n / 1024) + " KB";
    return n + " B";
  }

  function parseTime(text) {
    const t = Date.parse(text || "");
    return Number.isNaN(t) ? 0 : t;
  }

  // ---- token ----
  function takeToken() {
    const m = /[#&]token=([0-9a-fA-F]+)/.exec(location.hash || "");
    if (m) {
      try {
        sessionStorage.setItem(TOKEN_KEY, m[1]);
      } catch (_) {
        // private browsing: the token still lives in memory for this load
      }
      history.replaceState(history.state, "", location.pathname + location.search);
      return m[1];
    }
    try {
      return sessionStorage.getItem(TOKEN_KEY) || "";
    } catch (_) {
      return "";
    }
  }

  // ---- API ----
  function authHeaders(extra) {
    return Object.assign({ Authorization: "Bearer " + S.token }, extra || {});
  }

  async function failure(res) {
    let msg = "";
    try {
      const body = await res.json();
      if (body && typeof body.error === "string") msg = body.error;
    } catch (_) {
      // no JSON body
    }
    return new Error(msg || res.statusText || "HTTP " + res.status);
  }

  async function api(method, path, body, contentType) {
    const init = { method, headers: authHeaders(), cache: "no-store" };
    if (body !== undefined) {
      init.body = body;
      init.headers["Content-Type"] = contentType || "application/json";
    }
    const res = await fetch(path, init);
    if (!res.ok) throw await failure(res);
    return res.json();
  }

  const getJSON = (path) => api("GET", path);
  const postJSON = (path, value) => api("POST", path, JSON.stringify(value));

  // ---- log and scrolling ----
  function nearEnd() {
    const log = el.log;
    return log.scrollHeight - log.scrollTop - log.clientHeight < STICK_DISTANCE;
  }

  function followEnd() {
    if (S.stuck && !S.replaying) el.log.scrollTop = el.log.scrollHeight;
  }

  // The page added to the log or changed an entry: a reader at the end stays
  // there, also while the layout settles.
  function grew() {
    S.grewAt = performance.now();
    followEnd();
  }

  const settling = () => performance.now() - S.grewAt < SETTLE_MS;
  const readerScrolling = () => S.readerHolding || performance.now() - S.readerScrolledAt < READER_SCROLL_MS;

  function append(node) {
    // While the log is replayed, entries gather off the page and join it
    // at once: one style and layout pass instead of one per entry.
    (S.replayInto || el.entries).appendChild(node);
    grew();
    return node;
  }

  // Only the reader lets go of the end. While the page adds to the log its
  // layout moves the scroll position too (entries above the view sized or
  // skipped once laid out, scroll anchoring), and such a move must not
  // leave a reader at the end behind. A move on a quiet page (find in page,
  // a link) is the reader's.
  function onScroll() {
    if (nearEnd()) S.stuck = true;
    else if (S.stuck && settling() && !readerScrolling()) followEnd();
    else S.stuck = false;
    el.latest.hidden = S.stuck;
  }

  function readerScrolls() {
    S.readerScrolledAt = performance.now();
  }

  function box(kind, text) {
    return append(h("div", "box " + kind, text));
  }
  const errorBox = (text) => box("error", text);
  const systemBox = (text) => box("system", text);
  const noteLine = (text) => append(h("div", "note", "ⓘ " + text));

  function showBanner(text, kind) {
    el.banner.textContent = text;
    el.banner.className = kind || "warn";
    el.banner.hidden = false;
  }
  function hideBanner() {
    el.banner.hidden = true;
  }

  // ---- markdown (nodes only) ----
  const INLINE =
    /`([^`\n]+)`|\*\*(.+?)\*\*|\*([^*\s](?:[^*]*?[^*\s])?)\*|\[([^\]\n]+)\]\(((?:https?:\/\/|mailto:)[^\s)]+)\)/g;

  function inline(parent, text) {
    let at = 0;
    INLINE.lastIndex = 0;
    const found = [];
    let m;
    while ((m = INLINE.exec(text)) !== null) found.push(m);
    for (const m of found) {
      if (m.index > at) parent.appendChild(document.createTextNode(text.slice(at, m.index)));
      if (m[1] !== undefined) {
        parent.appendChild(h("code", null, m[1]));
      } else if (m[2] !== undefined) {
        inline(parent.appendChild(h("strong")), m[2]);
      } else if (m[3] !== undefined) {
        inline(parent.appendChild(h("em")), m[3]);
      } else {
        const a = h("a", null, m[4]);
        a.href = m[5];
        a.target = "_blank";
        a.rel = "noopener noreferrer";
        a.referrerPolicy = "no-referrer";
        parent.appendChild(a);
      }
      at = m.index + m[0].length;
    }
    if (at < text.length) parent.appendChild(document.createTextNode(text.slice(at)));
  }

  const FENCE = /^```\s*([\w+#.-]*)\s*$/;
  const HEADING = /^(#{1,3}) (.*)$/;
  const BULLET = /^\s*[-*] (.*)$/;
  const NUMBERED = /^\s*\d+[.)] (.*)$/;
  const QUOTE = /^>\s?(.*)$/;

  function markdown(text) {
    const root = h("div", "md");
    const lines = String(text).replace(/\r\n/g, "\n").split("\n");
    let para = null;
    const endPara = () => {
      para = null;
    };
    for (let i = 0; i < lines.length; ) {
      const line = lines[i];
      let m;
      if ((m = FENCE.exec(line))) {
        endPara();
        const body = [];
        i++;
        while (i < lines.length && !/^```\s*$/.test(lines[i])) body.push(lines[i++]);
        i++; // the closing fence, or past the end
        const wrap = root.appendChild(h("div", "codeblock"));
        if (m[1]) wrap.appendChild(h("span", "lang", m[1]));
        wrap.appendChild(h("pre")).appendChild(h("code", null, body.join("\n")));
        continue;
      }
      if ((m = HEADING.exec(line))) {
        endPara();
        inline(root.appendChild(h("h" + (m[1].length + 2), "heading")), m[2]);
        i++;
        continue;
      }
      const listKind = BULLET.test(line) ? BULLET : NUMBERED.test(line) ? NUMBERED : null;
      if (listKind) {
        endPara();
        const list = root.appendChild(h(listKind === BULLET ? "ul" : "ol"));
        while (i < lines.length && (m = listKind.exec(lines[i]))) {
          inline(list.appendChild(h("li")), m[1]);
          i++;
        }
        continue;
      }
      if (QUOTE.test(line)) {
        endPara();
        const quote = root.appendChild(h("blockquote"));
        const body = [];
        while (i < lines.length && (m = QUOTE.exec(lines[i]))) {
          body.push(m[1]);
          i++;
        }
        inline(quote, body.join("\n"));
        continue;
      }
      if (line.trim() === "") {
        endPara();
        i++;
        continue;
      }
      if (para) para.appendChild(document.createTextNode("\n"));
      else para = root.appendChild(h("p"));
      inline(para, line);
      i++;
    }
    return root;
  }

  // ---- media ----
  const KIND_ICON = { image: "🖼", audio: "🔊", video: "🎞", pdf: "📄" };

  function mediaChip(m) {
    let text = (KIND_ICON[m.kind] || "📎") + " " + (m.name || m.mime || "");
    if (m.size > 0) text += " · " + humanBytes(m.size);
    return h("span", "chip", text);
  }

  function removedChip(m) {
    return h("span", "chip", "🖼 " + (m.name || "image") + " (removed from context)");
  }

  // The blob comes through an authenticated fetch and is shown from an
  // object URL, so the token never sits in an image address.
  function thumbnail(m) {
    const img = h("img", "thumb");
    img.alt = m.name || "image";
    const fail = () => {
      if (img.parentNode) img.replaceWith(removedChip(m));
    };
    img.addEventListener("error", fail);
    img.addEventListener("click", () => img.classList.toggle("big"));
    fetch("/api/blob/" + encodeURIComponent(m.blob), { headers: authHeaders(), cache: "no-store" })
      .then((res) => {
        if (!res.ok) throw new Error(res.statusText);
        return res.blob();
      })
      .then((blob) => {
        const url = URL.createObjectURL(blob);
        img.addEventListener(
          "load",
          () => {
            URL.revokeObjectURL(url);
            grew();
          },
          { once: true },
        );
        img.src = url;
      })
      .catch(fail);
    return img;
  }

  function mediaRow(list) {
    const row = h("div", "media");
    for (const m of list) row.appendChild(m.kind === "image" && m.blob ? thumbnail(m) : mediaChip(m));
    return row;
  }

  // ---- tool calls ----
  // A box's body (arguments, results) is built when the box is first opened:
  // a long session holds thousands of boxes that are never opened.
  const toolBoxes = new WeakMap(); // details element -> its tool record

  function toolElement(call) {
    const d = h("details", "tool");
    const sum = d.appendChild(h("summary"));
    sum.appendChild(h("span", "tool-name", call.name));
    sum.appendChild(h("span", "tool-args", call.args_error || JSON.stringify(toolArgs(call))));
    const state = sum.appendChild(h("span", "tool-state running", "running…"));
    const t = { d, state, call, results: [], body: null };
    toolBoxes.set(d, t);
    if (call.id) S.tools.set(call.id, t);
    append(d);
    return t;
  }

  const toolArgs = (call) => (call.args === undefined ? {} : call.args);

  function openToolBody(t) {
    if (t.body) return;
    t.body = t.d.appendChild(h("div", "tool-body"));
    t.body.appendChild(h("div", "label", "arguments"));
    t.body.appendChild(h("pre", null, JSON.stringify(toolArgs(t.call), null, 2)));
    if (t.call.args_error) t.body.appendChild(h("pre", null, t.call.args_error));
    for (const r of t.results) resultNodes(t.body, r);
  }

  function resultNodes(body, r) {
    body.appendChild(h("div", "label", r.is_error ? "error" : "result"));
    body.appendChild(h("pre", null, viewOutput(r.output)));
    if (r.media && r.media.length) body.appendChild(mediaRow(r.media));
  }

  // A click on a box's summary comes before the box opens, so its body is
  // there in the frame that shows it; "toggle" covers any other way of opening.
  function onToolOpening(e) {
    const sum = e.target instanceof Element ? e.target.closest("summary") : null;
    const d = e.type === "toggle" ? e.target : sum && sum.parentElement;
    const t = d && toolBoxes.get(d);
    if (t && (e.type === "click" || d.open)) openToolBody(t);
  }

  function viewOutput(out) {
    out = String(out || "");
    return out.length > RESULT_VIEW_LIMIT ? out.slice(0, RESULT_VIEW_LIMIT) + "\n… (truncated in this view)" : out;
  }

  function toolResult(r) {
    const t = S.tools.get(r.call_id);
    if (!t) {
      const b = box(r.is_error ? "error" : "plain", r.name + ": " + viewOutput(r.output));
      if (r.media && r.media.length) b.appendChild(mediaRow(r.media));
      return;
    }
    const ok = !r.is_error;
    t.state.textContent = ok ? "done" : "error";
    t.state.className = "tool-state " + (ok ? "done" : "error");
    t.d.classList.add(ok ? "ok" : "failed");
    t.results.push(r);
    if (t.body) resultNodes(t.body, r);
  }

  // ---- messages ----
  function infoText(text) {
    return String(text || "")
      .replace(/^\[info:\s*/, "")
      .replace(/\]\s*$/, "");
  }

  function userMessage(msg) {
    const parts = msg.parts || [];
    const firstText = parts.find((p) => p.type === "text");
    const compacted = firstText && String(firstText.text || "").startsWith("[info: context compacted]");
    const shown = compacted ? [] : parts.filter((p) => (p.type === "text" && p.text) || (p.type === "media" && p.media));
    if (shown.length) {
      const bubble = h("div", "bubble you");
      const media = [];
      for (const p of shown) {
        if (p.type === "text") bubble.appendChild(markdown(p.text));
        else media.push(p.media);
      }
      if (media.length) bubble.appendChild(mediaRow(media));
      append(bubble);
    }
    for (const p of parts) {
      if (p.type === "tool_result" && p.result) toolResult(p.result);
      else if (p.type === "info") noteLine(infoText(p.text));
    }
  }

  function agentMessage(msg, time) {
    const parts = msg.parts || [];
    const texts = parts.filter((p) => p.type === "text" && String(p.text || "").trim() !== "");
    if (!S.backfilling) dropStream();
    if (time) S.lastAnswerAt = Math.max(S.lastAnswerAt, time);
    if (texts.length) {
      const bubble = h("div", "bubble agent");
      for (const p of texts) bubble.appendChild(markdown(p.text));
      append(bubble);
    }
    for (const p of parts) if (p.type === "tool_call" && p.call) toolElement(p.call);
  }

  // ---- the streamed answer ----
  function streamBubble() {
    if (!S.streamEl) {
      S.streamEl = append(h("div", "bubble agent streaming"));
      S.streamText = "";
      drawStream();
    }
    return S.streamEl;
  }

  function dropStream() {
    if (S.streamEl) S.streamEl.remove();
    S.streamEl = null;
    S.streamText = "";
  }

  function drawStream() {
    S.streamDrawQueued = false;
    const b = S.streamEl;
    if (!b) return;
    b.replaceChildren();
    if (S.streamText === "") {
      const t = b.appendChild(h("span", "thinking", "thinking"));
      t.appendChild(h("span", "dots"));
    } else {
      b.appendChild(markdown(S.streamText));
    }
    grew();
  }

  function queueStreamDraw() {
    if (S.streamDrawQueued) return;
    S.streamDrawQueued = true;
    requestAnimationFrame(drawStream);
  }

  // ---- events ----
  function statusLine(ev) {
    return ev.state + (ev.detail ? ": " + ev.detail : "");
  }

  function renderEvent(ev) {
    if (ev.seq > 0) {
      if (ev.seq <= S.lastSeq) return;
      S.lastSeq = ev.seq;
    }
    renderEntry(ev);
  }

  function renderEntry(ev) {
    switch (ev.kind) {
      case "message": {
        const msg = ev.message;
        if (!msg) return;
        if (msg.role === "assistant") agentMessage(msg, parseTime(ev.time));
        else userMessage(msg);
        return;
      }
      case "compaction": {
        const c = ev.compaction || {};
        const div = h("div", "divider");
        const d = div.appendChild(h("details"));
        d.appendChild(h("summary", null, "context compacted — " + (c.reason || "")));
        d.appendChild(markdown(c.summary || ""));
        append(div);
        return;
      }
      case "prune":
        append(h("div", "divider", (ev.blobs || []).length + " attachment(s) removed from context"));
        return;
      case "status":
        if (ev.state === "error") errorBox(statusLine(ev));
        else if (ev.state === "warning" || ev.state === "paused" || ev.state === "stopped") box("warning", statusLine(ev));
        return;
      case "usage":
        if (ev.usage && !S.backfilling) {
          S.ctxSize = ev.usage.prompt_tokens || 0;
          drawMeter();
        }
        return;
      default:
        // notes show when the engine delivers them inside the next message
        return;
    }
  }

  function renderLive(n) {
    switch (n.kind) {
      case "text":
        if (S.lastAnswerAt && parseTime(n.at) && parseTime(n.at) <= S.lastAnswerAt) return;
        streamBubble();
        S.streamText += n.text || "";
        S.activity = "writing";
        setStatus("working");
        queueStreamDraw();
        return;
      case "thought":
        if (S.lastAnswerAt && parseTime(n.at) && parseTime(n.at) <= S.lastAnswerAt) return;
        streamBubble();
        S.activity = "thinking";
        setStatus("working");
        return;
      case "tool_call":
        S.activity = "preparing " + (n.name || "");
        setStatus("working");
        return;
      case "tool_run":
        S.activity = "running " + (n.name || "");
        setStatus("working");
        return;
      case "tool_done":
        S.activity = "thinking";
        setStatus("working");
        return;
      case "state":
        S.activity = "";
        setStatus(n.state || "idle", n.detail || "");
        if (n.state === "idle" || n.state === "waiting_bg") {
          // A turn that failed mid-answer leaves no message to replace the
          // streamed bubble; at rest nothing is streaming any more.
          dropStream();
          refreshState().catch(() => {});
        }
        return;
      case "usage":
        if (n.tokens) S.counters = n.tokens;
        drawMeter();
        return;
      case "retry":
        if (n.text === "reset_stream") dropStream();
        if (n.detail) showBanner(n.detail, "warn");
        return;
      default:
        return;
    }
  }

  // ---- status, meter, composer ----
  const BUSY = new Set(["working", "compacting", "paused"]);
  const isBusy = () => BUSY.has(S.state);

  function statusText() {
    switch (S.state) {
      case "idle":
        return "idle";
      case "working":
        return S.activity || "working";
      case "compacting":
        return "compacting context";
      case "paused":
        return "paused — network trouble";
      case "waiting_bg":
        return "waiting for background tasks";
      case "closed":
        return "engine stopped";
      default:
        return S.state;
    }
  }

  function setStatus(state, detail) {
    const was = S.state;
    S.state = state;
    if (detail !== undefined) S.detail = detail;
    if (state === "paused") {
      if (S.detail && (was !== "paused" || detail !== undefined)) showBanner(S.detail, "warn");
    } else if (state === "closed") {
      showBanner(
        "The engine for this session has stopped. Start it again with: kestro --session " +
          (S.session || "<name>") +
          " --ui web",
        "error",
      );
    } else {
      hideBanner();
    }
    drawStatus();
  }

  function drawStatus() {
    const busy = isBusy();
    el.statusText.textContent = statusText();
    el.status.className = "pill state-" + S.state;
    el.statusText.classList.toggle("animated", S.state === "working" || S.state === "compacting");
    el.send.hidden = busy;
    el.note.hidden = !busy;
    el.stop.hidden = !busy;
    el.retry.hidden = S.state !== "paused";
    el.hint.textContent = busy
      ? "The agent is working. A note is attached to the end of its next request · /stop interrupts"
      : "Enter sends · Shift+Enter for a new line · /help for commands";
    el.input.placeholder = busy ? "Send a note to the agent…" : "Message the agent…  (/help for commands)";
  }

  function drawMeter() {
    el.ctxNow.textContent = shortTokens(S.ctxSize);
    let pct = 0;
    if (S.compactAt > 0) {
      el.ctxMax.textContent = " / " + shortTokens(S.compactAt);
      pct = Math.min(100, (S.ctxSize * 100) / S.compactAt);
    } else {
      el.ctxMax.textContent = "";
    }
    el.meterFill.style.width = pct + "%";
    el.meterFill.className = pct > 90 ? "hot" : pct > 70 ? "warm" : "";
    const c = S.counters;
    if (!c) {
      el.totals.textContent = "";
      return;
    }
    const est = c.estimated ? "~" : "";
    let line = "↑ " + est + shortTokens(c.prompt) + "  ↓ " + est + shortTokens((c.completion || 0) + (c.thought || 0));
    if (c.cached > 0) line += "  cached " + shortTokens(c.cached);
    line += "  · " + (c.requests || 0) + " req";
    el.totals.textContent = line;
  }

  async function refreshState() {
    const st = await getJSON("/api/state");
    S.session = st.session || "";
    const title = st.title || st.session || "";
    el.title.textContent = title;
    el.subline.textContent = [st.session, st.model, st.workspace].filter((x) => x).join(" · ");
    document.title = title + " — kestro";
    S.compactAt = st.compact_at || 0;
    S.counters = st.counters || null;
    S.ctxSize = (st.counters && st.counters.context) || 0;
    if (st.state !== S.state) S.activity = "";
    if (!S.closed) setStatus(st.state || "idle", st.detail || "");
    drawMeter();
    return st;
  }

  // ---- replaying the log ----
  // Where the first replay begins: at least the last REPLAY_FIRST events,
  // and early enough that every result among them finds its call's box.
  // Walking back, a result waits until its call has been passed.
  function replayStart(events) {
    const target = events.length - REPLAY_FIRST;
    const waiting = new Set();
    let i = events.length;
    while (i > 0 && (i > target || waiting.size > 0)) {
      const ev = events[--i];
      const parts = (ev.kind === "message" && ev.message && ev.message.parts) || [];
      for (const p of parts) {
        if (p.type === "tool_result" && p.result && p.result.call_id) waiting.add(p.result.call_id);
        else if (p.type === "tool_call" && p.call) waiting.delete(p.call.id);
      }
    }
    return i;
  }

  // The latest events, gathered off the page and joined at once: one style
  // and layout pass instead of one per entry.
  function replay(events, from) {
    S.stuck = true;
    S.replaying = true;
    S.replayInto = document.createDocumentFragment();
    try {
      for (let i = from; i < events.length; i++) renderEvent(events[i]);
    } finally {
      el.entries.appendChild(S.replayInto);
      S.replayInto = null;
      S.replaying = false;
    }
  }

  // The events before `end`, in slices of a few milliseconds, each slice put
  // in before the `older` marker; the page stays usable in between and a
  // reader at the end stays there. The older calls have a map of their own:
  // a call id used again must not take a live result from a newer box.
  function backfill(events, end, older) {
    let next = 0;
    const olderTools = new Map();
    const slice = () => {
      const until = performance.now() + BACKFILL_SLICE_MS;
      const liveTools = S.tools;
      S.tools = olderTools;
      S.backfilling = true;
      S.replayInto = document.createDocumentFragment();
      try {
        while (next < end && performance.now() < until) renderEntry(events[next++]);
        el.entries.insertBefore(S.replayInto, older);
      } finally {
        S.replayInto = null;
        S.backfilling = false;
        S.tools = liveTools;
      }
      grew();
      if (next < end) return setTimeout(slice, 0);
      older.remove();
      // A call still running when the page opened gets its result live.
      for (const [id, t] of olderTools) if (!t.results.length && !S.tools.has(id)) S.tools.set(id, t);
    };
    setTimeout(slice, 0);
  }

  // ---- the event stream (fetch, so the token goes in a header) ----
  function parseFrame(frame) {
    let name = "message";
    const data = [];
    for (const line of frame.split("\n")) {
      if (line === "" || line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? "" : line.slice(colon + 1);
      if (value.startsWith(" ")) value = value.slice(1);
      if (field === "event") name = value;
      else if (field === "data") data.push(value);
    }
    if (!data.length) return;
    let value;
    try {
      value = JSON.parse(data.join("\n"));
    } catch (err) {
      console.warn("kestro: unreadable stream frame", err);
      return;
    }
    if (name === "event") renderEvent(value);
    else if (name === "live") renderLive(value);
  }

  async function readStream(ctrl) {
    const res = await fetch("/api/stream?since=" + S.lastSeq, {
      headers: authHeaders({ Accept: "text/event-stream" }),
      cache: "no-store",
      signal: ctrl.signal,
    });
    if (!res.ok || !res.body) throw await failure(res);
    S.attempts = 0;
    if (el.banner.className === "error" && S.state !== "closed") hideBanner();
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buf = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) throw new Error("the stream ended");
      buf += decoder.decode(value, { stream: true }).replace(/\r\n?/g, "\n");
      let cut;
      while ((cut = buf.indexOf("\n\n")) >= 0) {
        const frame = buf.slice(0, cut);
        buf = buf.slice(cut + 2);
        parseFrame(frame);
      }
    }
  }

  function openStream() {
    if (S.closed) return;
    const ctrl = new AbortController();
    S.conn = ctrl;
    readStream(ctrl).catch(() => {
      if (ctrl.signal.aborted || S.conn !== ctrl) return;
      S.conn = null;
      ctrl.abort();
      streamLost();
    });
  }

  function streamLost() {
    S.attempts++;
    refreshState().then(
      () => setTimeout(openStream, Math.min(5000, 400 * S.attempts)),
      () => closePage(),
    );
  }

  function closePage() {
    S.closed = true;
    clearInterval(S.pollTimer);
    if (S.conn) S.conn.abort();
    S.conn = null;
    S.activity = "";
    setStatus("closed");
  }

  // ---- sending ----
  function autosize() {
    el.input.style.height = "auto";
    el.input.style.height = Math.min(220, el.input.scrollHeight) + "px";
  }

  async function send() {
    const text = el.input.value.trim();
    if (!text && !S.pending.length) return;
    try {
      if (text.startsWith("/")) {
        const r = await postJSON("/api/command", { line: text });
        if (r.reply) systemBox(r.reply);
        if (r.exit)
          systemBox(
            "This page is detached. The agent keeps running; reopen it with kestro --session " + S.session + " --ui web",
          );
        if (r.new_session) systemBox("Start a new session with: kestro --new --ui web");
      } else if (isBusy()) {
        await postJSON("/api/note", { text });
        noteLine("note sent: " + text);
      } else {
        const req = { text };
        if (S.pending.length) req.attachments = S.pending.map((a) => a.path);
        await postJSON("/api/prompt", req);
        S.pending = [];
        drawChips();
      }
      el.input.value = "";
      autosize();
    } catch (err) {
      errorBox("⚠ " + err.message);
    }
  }

  async function stop() {
    try {
      await api("POST", "/api/stop");
    } catch (err) {
      errorBox("⚠ " + err.message);
    }
  }

  function retry() {
    api("POST", "/api/resume").catch(() => {});
  }

  // ---- attachments ----
  function drawChips() {
    el.chips.replaceChildren();
    S.pending.forEach((a, i) => {
      const chip = el.chips.appendChild(h("span", "chip pending", a.name + " · " + humanBytes(a.size)));
      const x = chip.appendChild(h("button", "remove", "×"));
      x.type = "button";
      x.title = "Remove";
      x.addEventListener("click", () => {
        S.pending.splice(i, 1);
        drawChips();
      });
    });
  }

  async function upload(files) {
    for (const f of files) {
      try {
        const r = await api("POST", "/api/upload?name=" + encodeURIComponent(f.name), f, "application/octet-stream");
        S.pending.push({ path: r.path, name: f.name, size: r.size });
        drawChips();
      } catch (err) {
        errorBox("⚠ could not attach " + f.name + ": " + err.message);
      }
    }
  }

  // ---- start ----
  function bind() {
    for (const [key, id] of Object.entries({
      log: "log",
      entries: "entries",
      latest: "latest",
      banner: "banner",
      title: "title",
      subline: "subline",
      ctxNow: "ctx-now",
      ctxMax: "ctx-max",
      meterFill: "meter-fill",
      totals: "totals",
      status: "status",
      statusText: "status-text",
      chips: "chips",
      attach: "attach",
      picker: "picker",
      input: "input",
      send: "send",
      note: "note",
      stop: "stop",
      retry: "retry",
      hint: "hint",
    }))
      el[key] = $(id);
  }

  function wire() {
    el.log.addEventListener("scroll", onScroll);
    for (const type of ["wheel", "touchmove"]) el.log.addEventListener(type, readerScrolls, { passive: true });
    document.addEventListener("keydown", (e) => {
      if (e.target !== el.input) readerScrolls();
    });
    el.log.addEventListener("pointerdown", () => (S.readerHolding = true));
    for (const type of ["pointerup", "pointercancel"]) {
      window.addEventListener(type, () => {
        if (!S.readerHolding) return;
        S.readerHolding = false;
        readerScrolls(); // the drag may end in a last scroll
      });
    }
    el.log.addEventListener("click", onToolOpening);
    el.log.addEventListener("toggle", onToolOpening, true); // "toggle" does not bubble
    el.latest.addEventListener("click", () => {
      S.stuck = true;
      el.latest.hidden = true;
      followEnd();
    });
    el.send.addEventListener("click", send);
    el.note.addEventListener("click", send);
    el.stop.addEventListener("click", stop);
    el.retry.addEventListener("click", retry);
    el.input.addEventListener("input", autosize);
    el.input.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        send();
      }
    });
    el.input.addEventListener("paste", (e) => {
      const files = e.clipboardData ? Array.from(e.clipboardData.files || []) : [];
      if (files.length) {
        e.preventDefault();
        upload(files);
      }
    });
    el.attach.addEventListener("click", () => el.picker.click());
    el.picker.addEventListener("change", () => {
      const files = Array.from(el.picker.files || []);
      el.picker.value = "";
      upload(files);
    });
    document.addEventListener("dragover", (e) => e.preventDefault());
    document.addEventListener("drop", (e) => {
      const files = e.dataTransfer ? Array.from(e.dataTransfer.files || []) : [];
      if (!files.length) return;
      e.preventDefault();
      upload(files);
    });
    // A banner or a taller text area shrinks the log, and entries change size
    // after they join it (laid out once in view or skipped once out of it):
    // keep the end in view.
    const resized = new ResizeObserver((changes) => {
      if (settling() || changes.some((c) => c.target === el.log)) followEnd();
    });
    resized.observe(el.log);
    resized.observe(el.entries);
    window.addEventListener("pagehide", () => {
      if (S.conn) S.conn.abort();
    });
  }

  async function start() {
    bind();
    S.token = takeToken();
    if (!S.token) {
      el.title.textContent = "Not authorised";
      showBanner('Open this page with the full URL that kestro printed: it carries the access token after "#token=".', "error");
      return;
    }
    wire();
    try {
      // The title and state need not wait for the log, nor the log for them.
      const [, log] = await Promise.all([refreshState(), getJSON("/api/events?since=0")]);
      const events = log || [];
      const first = replayStart(events);
      const older = el.entries.appendChild(document.createComment(" older entries go here "));
      replay(events, first);
      grew();
      await refreshState();
      if (first > 0) backfill(events, first, older);
      else older.remove();
    } catch (err) {
      el.title.textContent = "Cannot reach the engine";
      showBanner(err.message, "error");
      return;
    }
    openStream();
    S.pollTimer = setInterval(() => refreshState().catch(() => {}), POLL_MS);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
