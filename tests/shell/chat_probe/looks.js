// Put in front of the product's page for the window tests: says how some of
// the views are drawn by the web view of the window, each time what it
// measures has settled after a change (the same over 10 frames), as one
// frontend_log line of JSON:
//
//   looks: {"clicks":N,"targets":{...},"changelog":[...],"items":[...],"skills":{...},"search":{...},"headers":[...]}
//
// clicks: the clicks the page has had (so that a click that changes nothing
// still makes a new report); targets: where to click, in the window, for the
// test's next step (null for what is out of view); changelog: each item of the version notice, whether the
// list draws a marker for it and the bullets it shows; items: each item of
// the lists in the messages, its text, the marker it draws and whether it is a
// task; skills: the skills button, "covers" naming each message part (bubble
// or avatar) whose shown part comes within 4 px of it; search: the skills
// search field, its text and its shown clear buttons of the page, and "spot",
// where the web view draws a search field's own clear button; headers: the
// add-skill headers, the back button's and the title's texts and the gap
// between them; overlay: the name of the overlay on top (none: null); chat:
// the chat's input text (null while it is not drawn); presses: the keys
// pressed so far, modifiers aside; keys: for each overlay that had Tab or
// Shift+Tab on top, those keys, its own controls ("own"), the controls they
// stopped on ("stops"), each stop outside it ("outside") and each of its
// controls that a key pressed, with that key ("pressed").

(() => {
  let nextId = 2_100_000_000;
  function log(msg) {
    // Through the page's own channel; the answer goes to the page's bridge, which drops ids it did not send.
    window.postMessage({ __quorvik: "invoke", id: nextId++, cmd: "frontend_log", args: { msg }, bytes: false }, "*");
  }

  let clicks = 0;
  document.addEventListener("click", () => clicks++, true);

  // The overlay on top: a modal box that is not inert beneath another and holds none.
  function topOverlay() {
    const boxes = [...document.querySelectorAll('[aria-modal="true"]')].filter((b) => !b.closest("[inert]"));
    return boxes.find((b) => !boxes.some((o) => o !== b && b.contains(o))) ?? null;
  }
  function overlayName(box) {
    const by = box.getAttribute("aria-labelledby");
    const label = box.getAttribute("aria-label") ?? (by ? document.getElementById(by)?.textContent : null);
    return (label ?? box.className.split(" ")[0]).trim();
  }
  const controlName = (e) =>
    e === document.body || !e
      ? "body"
      : `${e.tagName.toLowerCase()} ${(e.getAttribute("aria-label") ?? e.getAttribute("placeholder") ?? e.textContent ?? "").trim().slice(0, 24)}`;
  function ownControls(box) {
    const all = box.querySelectorAll("button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), a[href]");
    return [...all].filter((e) => e.getClientRects().length > 0).map(controlName);
  }

  let presses = 0;
  let lastKey = null;
  const keys = {};
  const keysOf = (name) => (keys[name] ??= { tabs: 0, own: [], stops: [], outside: [], pressed: [] });
  document.addEventListener(
    "keydown",
    (e) => {
      if (["Shift", "Control", "Alt", "Meta"].includes(e.key)) return;
      presses++;
      lastKey = e.key;
      const box = topOverlay();
      if (!box || !(e.key === "Tab" || (e.key === "Unidentified" && e.code === "Tab"))) return;
      const name = overlayName(box);
      // Where the key left the keyboard, once the page and the web view have handled it.
      setTimeout(() => {
        const k = keysOf(name);
        k.tabs++;
        k.own = ownControls(box);
        const at = document.activeElement;
        const stop = controlName(at);
        if (!at || !box.contains(at)) k.outside.push(stop);
        else if (!k.stops.includes(stop)) k.stops.push(stop);
      }, 0);
    },
    true,
  );
  // A control of the overlay on top pressed by no pointer (detail 0): by the last key, or by a script.
  document.addEventListener(
    "click",
    (e) => {
      const box = topOverlay();
      if (e.detail !== 0 || !box || !(e.target instanceof Element) || !box.contains(e.target)) return;
      keysOf(overlayName(box)).pressed.push({ key: lastKey, control: controlName(e.target.closest("button, a, input") ?? e.target) });
    },
    true,
  );

  const round = (n) => Math.round(n);
  // The middle of the element, when it is in the window.
  const centre = (el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const inside = r.width > 0 && r.height > 0 && x > 0 && y > 0 && x < innerWidth && y < innerHeight;
    return inside ? [round(x), round(y)] : null;
  };
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility === "visible";
  };
  const marker = (li) => {
    const s = getComputedStyle(li);
    return s.display === "list-item" ? s.listStyleType : "none";
  };
  const text = (el) => (el?.textContent ?? "").trim();

  function targets() {
    const t = {};
    for (const b of document.querySelectorAll(".sidebar-footer-btn")) {
      if (text(b) === "Skills") t.sidebarSkills = centre(b);
      if (text(b) === "设置") t.sidebarSettings = centre(b);
      if (text(b) === "会员中心") t.sidebarMembership = centre(b);
    }
    for (const [name, selector] of [
      ["inviteEntry", ".settings-invite-entry"],
      ["complaintEntry", ".settings-complaint-entry"],
    ]) {
      const el = document.querySelector(selector);
      if (el) t[name] = centre(el);
    }
    const poster = document.querySelector(".invite-share-btn:not(.primary):not([disabled])");
    if (poster) t.poster = centre(poster);
    const images = document.querySelectorAll(".attachment-image-picture");
    if (images.length) t.image = centre(images[images.length - 1]);
    const pay = document.querySelector(".mem-btn-primary.mem-btn-full:not([disabled])");
    if (pay && !pay.closest(".membership-pay")) t.pay = centre(pay);
    const search = document.querySelector(".skills-search-input");
    if (search) t.search = centre(search);
    const add = document.querySelector(".skills-register-btn");
    if (add) t.addSkill = centre(add);
    const options = [...document.querySelectorAll(".add-skill-option-card")];
    if (options.length) t.options = options.map(centre);
    for (const card of document.querySelectorAll(".skill-card")) {
      const install = card.querySelector(".skill-install-btn:not([disabled])");
      if (install && text(card).includes("文件整理")) t.installFiles = centre(install);
    }
    const back = document.querySelector(".register-skill-header .skills-back-btn");
    if (back) t.addSkillBack = centre(back);
    return t;
  }

  function skillsButton(list) {
    const entry = document.querySelector(".my-skills-entry button");
    if (!entry || !list) return undefined;
    const b = entry.getBoundingClientRect();
    const l = list.getBoundingClientRect();
    const top = l.top + list.clientTop;
    const bottom = top + list.clientHeight;
    const covers = [];
    for (const part of list.querySelectorAll(".message .message-content, .message .message-avatar")) {
      const r = part.getBoundingClientRect();
      const from = Math.max(r.top, top);
      const to = Math.min(r.bottom, bottom);
      if (to <= from) continue;
      if (r.left < b.right + 4 && b.left - 4 < r.right && from < b.bottom + 4 && b.top - 4 < to)
        covers.push(`${part.classList.contains("message-avatar") ? "avatar" : "bubble"} of ${text(part.closest(".message")).slice(0, 24)}`);
    }
    const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
    return { top: round(list.scrollTop), onTop: !!hit && entry.contains(hit), covers };
  }

  function measure() {
    const m = { clicks, targets: targets() };
    const top = topOverlay();
    m.overlay = top ? overlayName(top) : null;
    m.chat = document.querySelector("textarea.chat-input")?.value ?? null;
    m.presses = presses;
    m.keys = keys;
    const notice = [...document.querySelectorAll(".changelog-item")];
    if (notice.length)
      m.changelog = notice.map((li) => ({
        marker: marker(li),
        bullets: [...li.querySelectorAll(".changelog-item-bullet")].filter(shown).map(text),
      }));
    const items = [...document.querySelectorAll(".message-content li")];
    if (items.length)
      m.items = items.map((li) => ({ text: text(li), marker: marker(li), task: !!li.querySelector('input[type="checkbox"]') }));
    const skills = skillsButton(document.querySelector(".message-list"));
    if (skills) m.skills = skills;
    const search = document.querySelector(".skills-search-input");
    if (search) {
      const r = search.getBoundingClientRect();
      const s = getComputedStyle(search);
      m.search = {
        value: search.value,
        clears: [...document.querySelectorAll(".skills-search-clear")].filter(shown).length,
        spot: [round(r.right - parseFloat(s.borderRightWidth) - parseFloat(s.paddingRight) - 7), round(r.top + r.height / 2)],
      };
    }
    const headers = [...document.querySelectorAll(".register-skill-header")];
    if (headers.length)
      m.headers = headers.map((h) => {
        const back = h.querySelector(".skills-back-btn").getBoundingClientRect();
        const title = h.querySelector(".skills-title");
        const range = document.createRange();
        range.selectNodeContents(title);
        const left = Math.min(title.getBoundingClientRect().left, range.getBoundingClientRect().left);
        return { back: text(h.querySelector(".skills-back-btn")), title: text(title), gap: round(left - back.right) };
      });
    return JSON.stringify(m);
  }

  let last = "";
  let same = 0;
  let reported = "";
  function look() {
    const now = measure();
    same = now === last ? same + 1 : 0;
    last = now;
    if (same === 10 && now !== reported) {
      reported = now;
      log(`looks: ${now}`);
    }
    requestAnimationFrame(look);
  }
  requestAnimationFrame(look);
})();
