// Asks through each of the page's script dialogs in turn and reports what
// each answered through frontend_log, as "[Frontend] ..." lines for the test:
// "asking X" once the dialog is about to show, "X answered V" once it has
// been answered. Then each click reloads the page, which asks first whether
// to leave ("click N" before each); a page loaded again says "load N", and
// the second load shows one more alert.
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

function log(msg) {
  const id = nextId++;
  return new Promise((resolve) => {
    pending.set(id, resolve);
    window.postMessage({ __quorvik: "invoke", id, cmd: "frontend_log", args: { msg } }, "*");
  });
}

async function ask(name, show) {
  await log("asking " + name);
  const answer = show();
  await log(name + " answered " + JSON.stringify(answer));
}

async function main() {
  const loads = Number(localStorage.getItem("dialogs-probe-loads") ?? 0) + 1;
  localStorage.setItem("dialogs-probe-loads", String(loads));
  await log("load " + loads);
  if (loads === 2) await ask("alert again", () => alert("Still here"));
  if (loads > 1) return;
  await ask("alert", () => alert("Saved to /tmp/report.txt"));
  await ask("confirm 1", () => confirm('"file-organizer" requires the following permissions:\n\nexec\n\nDo you want to install it?'));
  await ask("confirm 2", () => confirm("Install it?"));
  await ask("prompt 1", () => prompt("Your name?", "a default"));
  await ask("prompt 2", () => prompt("Your name?", "a default"));
  window.addEventListener("beforeunload", (e) => {
    e.preventDefault();
    e.returnValue = "";
  });
  let clicks = 0;
  document.addEventListener("click", async () => {
    clicks += 1;
    await log("click " + clicks);
    location.reload();
  });
  await log("ready to leave");
}

main();
