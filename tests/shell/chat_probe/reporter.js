// Put in front of the product's page for the window tests: says where the
// chat's message list is each time its view has settled after a change (the
// same over 10 frames), as one frontend_log line:
//
//   chat view: streaming=0|1 rows=N reply=P fromEnd=PX top=PX anchor=LABEL@PX stop=X,Y inView=LABEL@PX,...
//
// rows: the finished rows; reply: the last "Paragraph P" of the newest
// assistant row (streamed or finished); fromEnd: how far the view is from the
// list's end; anchor: the first row reaching into the view ("Question N" is
// qN, "Answer N" aN) and how far its top is from the list's top; stop: the
// middle of the Stop button in the window ("none" without one); inView: every
// finished row reaching into the view and laid out, as the anchor is given.

let nextId = 2_000_000_000;
function log(msg) {
  // Through the page's own channel; the answer goes to the page's bridge, which drops ids it did not send.
  window.postMessage({ __quorvik: "invoke", id: nextId++, cmd: "frontend_log", args: { msg }, bytes: false }, "*");
}

function describe(list) {
  const box = list.getBoundingClientRect();
  // "q7@120": Question 7, its top 120 px below the list's top; null for other rows.
  const label = (row, r) => {
    const m = /(Question|Answer) (\d+)/.exec(row.textContent ?? "");
    return m ? `${m[1] === "Question" ? "q" : "a"}${m[2]}@${Math.round(r.top - box.top)}` : null;
  };
  const rows = [...list.querySelectorAll(".message")];
  const streaming = rows.some((r) => r.dataset.streaming !== undefined);
  const finished = rows.filter((r) => r.dataset.streaming === undefined);
  const assistants = rows.filter((r) => r.classList.contains("message-assistant"));
  const newest = assistants.at(-1)?.textContent ?? "";
  const paragraphs = [...newest.matchAll(/Paragraph (\d+) of the reply/g)];
  const inView = [];
  for (const row of finished) {
    const r = row.getBoundingClientRect();
    // Rows of a group not laid out have stale boxes in WebKit.
    if (r.bottom <= box.top + 8 || r.top >= box.bottom || row.checkVisibility?.({ contentVisibilityAuto: true }) === false) continue;
    const l = label(row, r);
    if (l) inView.push(l);
  }
  let anchor = "none";
  for (const row of finished) {
    const r = row.getBoundingClientRect();
    if (r.bottom <= box.top + 8) continue;
    anchor = label(row, r) ?? anchor;
    break;
  }
  const button = document.querySelector(".btn-stop")?.getBoundingClientRect();
  const stop = button ? `${Math.round(button.left + button.width / 2)},${Math.round(button.top + button.height / 2)}` : "none";
  return (
    `streaming=${streaming ? 1 : 0} rows=${finished.length} reply=${paragraphs.at(-1)?.[1] ?? 0} ` +
    `fromEnd=${Math.round(list.scrollHeight - list.clientHeight - list.scrollTop)} ` +
    `top=${Math.round(list.scrollTop)} anchor=${anchor} stop=${stop} inView=${inView.join(",") || "none"}`
  );
}

let last = "";
let same = 0;
let reported = "";
function look() {
  const list = document.querySelector(".message-list");
  if (list) {
    const now = describe(list);
    same = now === last ? same + 1 : 0;
    last = now;
    if (same === 10 && now !== reported) {
      reported = now;
      log(`chat view: ${now}`);
    }
  }
  requestAnimationFrame(look);
}
requestAnimationFrame(look);
