// Drives the shell's bridge from the page side and reports through
// frontend_log, whose "[Frontend] ..." lines the test reads.
const pending = new Map();
let nextId = 1;
window.__QUORVIK_IPC__ = {
  receive(items) {
    for (const item of items) {
      if (item.kind !== "reply") continue;
      const resolve = pending.get(item.id);
      pending.delete(item.id);
      if (resolve) resolve(item);
    }
  },
};

function call(cmd, args, bytes = false) {
  const id = nextId++;
  return new Promise((resolve) => {
    pending.set(id, resolve);
    window.postMessage({ __quorvik: "invoke", id, cmd, args, bytes }, "*");
  });
}
const log = (msg) => call("frontend_log", { msg });

// Messages that other frames post to this window: they arrive, and the
// bridge must ignore them.
let fromFrames = 0;
window.addEventListener("message", (e) => {
  if (e.source !== window && e.data && e.data.__quorvik === "invoke") fromFrames++;
});

// A frame that must load is waited for; one that must not gets a second.
function frame(attrs, loads = true) {
  return new Promise((resolve) => {
    const f = document.createElement("iframe");
    Object.assign(f, attrs);
    f.addEventListener("load", () => resolve(), { once: true });
    if (!loads) setTimeout(resolve, 1000);
    document.body.appendChild(f);
  });
}

// Resolves once every message posted to this window before the call has
// arrived: posted messages come in order, so a marker posted now comes last.
function postedSoFar() {
  return new Promise((resolve) => {
    const marker = "probe-barrier-" + Math.random();
    const seen = (e) => {
      if (e.source !== window || e.data !== marker) return;
      window.removeEventListener("message", seen);
      resolve();
    };
    window.addEventListener("message", seen);
    window.postMessage(marker, "*");
  });
}

const leak = (what) =>
  `<script>parent.postMessage({__quorvik: "invoke", id: 9100, cmd: "frontend_log", args: {msg: "LEAK ${what}"}, bytes: false}, "*")<\/script>`;

async function main() {
  await log("top frame origin=" + location.origin);
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvik;
  await log("handler visible to page=" + !!h);

  let r = await call("no_such_command", {});
  await log("unknown ok=" + r.ok + " error=" + r.error);
  r = await call("frontend_log", null, true);
  await log("bytes ok=" + r.ok + " error=" + r.error);
  r = await call("frontend_log", { msg: "value check" });
  await log("value ok=" + r.ok + " value=" + JSON.stringify(r.value));

  // Not an invoke, or not shaped like one: dropped without an answer.
  window.postMessage({ __quorvik: "other", id: 9200, cmd: "frontend_log", args: { msg: "LEAK marker" } }, "*");
  window.postMessage({ __quorvik: "invoke", id: "9201", cmd: "frontend_log", args: { msg: "LEAK string id" } }, "*");
  window.postMessage('{"__quorvik":"invoke","id":9202,"cmd":"frontend_log","args":{"msg":"LEAK text"}}', "*");

  const missing = await fetch("/missing.txt");
  const data = await fetch("/data.json");
  await log(`fetch missing=${missing.status} data=${data.status} type=${data.headers.get("content-type")} body=${JSON.stringify(await data.json())}`);
  await log(`policy=${data.headers.get("content-security-policy")}`);

  await frame({ src: "/frame.html" });
  await frame({ srcdoc: leak("srcdoc frame") });
  await frame({ srcdoc: leak("sandboxed srcdoc frame"), sandbox: "allow-scripts" });
  await frame({ src: "data:text/html," + encodeURIComponent(leak("data frame")) }, false);
  await frame({ src: "https://example.com/framed" }, false);
  // The frames posted while they loaded: their messages are queued before the marker.
  await postedSoFar();
  await log("frames posted=" + fromFrames);

  if ("Notification" in window) await log("notifications=" + (await Notification.requestPermission()));

  // Given a platform: its frame loads, a frame of another origin (same
  // server, other name) does not, and the window itself stays here.
  const platform = window.__QUORVIK_PLATFORM_URL__;
  if (platform) {
    const http = new URL(platform.replace(/^ws/, "http"));
    const other = new URL(http.href);
    other.hostname = "localhost";
    await frame({ src: http.origin + "/cs?frame=1" });
    await frame({ src: other.origin + "/refused-frame" }, false);
    location.href = http.origin + "/top-navigation";
    await new Promise((resolve) => setTimeout(resolve, 500));
    await log("after a top navigation at " + location.href);
  }

  // A scripted navigation away is refused and opens nothing.
  location.href = "https://example.com/scripted";
  setTimeout(() => log("probe done at " + location.href), 500);
}
main();
