#!/usr/bin/env node
// A fake platform server for the page's end-to-end tests and the window tests:
// the WebSocket "/ws" that the native connection speaks to, the HTTP API the
// page calls, CORS answers for the app's origins, and routes under "/__fake/"
// through which a test scripts answers and reads what the fake received.
//
// In a test (node):   const fake = await new FakePlatform().start();
// As a program:       node fake_platform.mjs [--port N] [--origin O]... [--user PHONE:PASSWORD[:TOKEN]]...
//                     prints "FAKE_PLATFORM_PORT=<n>", then one "[fake] ..." line per request.
//                     A user's TOKEN (random without one) lets a restarted fake know a login
//                     that its predecessor gave out.
//
// Control routes (JSON bodies):
//   POST /__fake/script   {method, path, status?, body?, contentType?, delayMs?, hang?, noCors?, times?}
//                         the next `times` (default: all) matching requests get this answer
//   GET  /__fake/requests ?path=P  what the fake received (method, path, query, headers, body)
//   POST /__fake/users    {phone, password}  an account that exists
//   POST /__fake/reset    forget scripts, requests, frames and accounts
//   GET  /__fake/frames   WebSocket messages received ({type, payload, ...})
//   POST /__fake/push     {type, payload}  sent to every connected desktop
//   GET  /__fake/bridges  the phone bridges registered so far ({bridgeId, agentType, gatewayUrl, open})
//   POST /__fake/bridge   {agentType?, type, payload}  a phone's request sent to the newest open
//                         bridge (of that agent type): "bridge.chat.request", "bridge.skill.list.request"
//   POST /__fake/drop     ends every desktop's socket at once (no close frame)
//   GET  /__fake/marks    when each {mark: true} of a played reply was reached (ms since 1970)
//
// The WebSocket's opening handshake: {method: "UPGRADE", path: "/ws", status, body} answers that
// HTTP status (and reason phrase `body`) instead of upgrading, as a proxy in between would.
// The desktop's WebSocket takes rules too: {method: "WS", path: <message type>}.
//   "connect":      body {message, code} refuses the connect; destroy drops the socket; reply
//                   answers with those frames (as for chat.send) in place of "connected"
//   "chat.send":    reply [{type, payload} | {raw} | {drop: true} | {waitMs}], intervalMs between
//                   frames (default: "echo: <content>" as one chunk and a done); {raw} is
//                   a frame's text as it is, for what JSON.stringify cannot write
//   "chat.stop", "vault.password": reply as for chat.send
// Frames arrive in `frames` with `receivedAt` (ms since 1970).
//
// Adding an endpoint for a new view: add a handler to `routes` below.

import { createServer } from "node:http";
import { createRequire } from "node:module";
import { randomUUID } from "node:crypto";
import { deflateSync } from "node:zlib";

const require = createRequire(import.meta.url);
const { WebSocketServer } = require("ws");

export const APP_ORIGIN = "quorvik://localhost";
/** The verification code every "sent" code has. */
export const FAKE_CODE = "123456";

function json(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, { "Content-Type": "application/json", ...headers });
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", () => resolve(""));
  });
}

function parse(text) {
  if (text === "") return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

/** A log line of a request without its secrets. */
function describe(method, path, body) {
  if (body && typeof body === "object") {
    const shown = {};
    for (const [k, v] of Object.entries(body)) {
      shown[k] = /password|token|key/i.test(k) ? "***" : v;
    }
    return `[fake] ${method} ${path} ${JSON.stringify(shown)}`;
  }
  return `[fake] ${method} ${path}`;
}

export class FakePlatform {
  /**
   * @param {{origins?: string[], log?: (line: string) => void}} options
   *   origins: browser origins allowed by CORS (the app's origin always is).
   */
  constructor(options = {}) {
    this.origins = new Set([APP_ORIGIN, ...(options.origins ?? [])]);
    this.log = options.log ?? (() => {});
    this.reset();
    this.sockets = new Set();
  }

  reset() {
    /** @type {Array<{method: string, path: string, query: Record<string,string>, headers: Record<string,string|undefined>, body: unknown}>} */
    this.requests = [];
    this.scripts = [];
    this.frames = [];
    /** Times at which played replies reached their {mark: true} entries. */
    this.marks = [];
    /** The vault's password once set up (null: first use). */
    this.vaultPassword = null;
    /** Answers of GET /api/usage, by default a free account with 20 messages a day. */
    this.usage = null;
    /** phone -> {userId, password, token, createdAt, and the account's platform state} */
    this.users = new Map();
    this.sessions = 0;
    /** The skill library every user sees (each user's installs are kept with the user). */
    this.library = defaultLibrary();
    /** skill name -> {fields, config}: the settings the "/ws" connection answers. */
    this.skillConfigs = new Map([
      [
        "translator",
        {
          fields: [
            { key: "apiKey", label: "API Key", description: "Key of the translation service", required: true, secret: true },
            { key: "target", label: "Target language", description: "", required: false, secret: false },
          ],
          config: { apiKey: "tr-key-1", target: "en" },
        },
      ],
    ]);
    /** Complaints received, in order. */
    this.complaints = [];
    this.orderCount = 0;
    /** @type {Array<{bridgeId: string, agentType: string, gatewayUrl?: string, authToken: string, ws: any}>} */
    this.bridges = [];
    /** @type {Array<{test: (m: any) => boolean, resolve: (m: any) => void}>} */
    this.frameWaiters = [];
  }

  addUser(phone, password) {
    const n = this.users.size + 1;
    const user = {
      userId: `user-${n}`,
      password,
      token: `token-${randomUUID()}`,
      createdAt: Date.UTC(2026, 0, 1),
      personalization: true,
      memory: null,
      plan: "free",
      planExpires: null,
      planTier: null,
      isByok: false,
      inviteCode: String(482100 + n),
      canUseInviteCode: true,
      rewards: [],
      orders: [],
      installed: new Set(["proactive", "translator"]),
    };
    this.users.set(phone, user);
    return user;
  }

  /** The next matching requests get this answer instead of the fake's own. */
  script(rule) {
    this.scripts.push({ times: Infinity, status: 200, contentType: "application/json", ...rule });
  }

  requestsTo(path) {
    return this.requests.filter((r) => r.path === path);
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  get wsUrl() {
    return `ws://127.0.0.1:${this.port}/ws`;
  }

  /** Sends a server message to every connected desktop. */
  push(type, payload) {
    const text = JSON.stringify({ type, payload });
    for (const socket of this.sockets) socket.send(text);
  }

  /** Ends every desktop's socket at once, as a network failure would. */
  dropDesktops() {
    for (const socket of this.sockets) socket.terminate();
  }

  /** The frames of one type. */
  framesOf(type) {
    return this.frames.filter((f) => f.type === type);
  }

  /** Sends `frames` in order, `intervalMs` apart; {raw} goes as it is, {drop: true} ends the socket, {waitMs} pauses. */
  async play(ws, frames, intervalMs = 0) {
    for (const frame of frames) {
      if (ws.readyState !== ws.OPEN) return;
      if (frame.drop) return ws.terminate();
      if (frame.mark) {
        this.marks.push(Date.now());
        continue;
      }
      if (frame.waitMs) {
        await new Promise((r) => setTimeout(r, frame.waitMs));
        continue;
      }
      ws.send(frame.raw ?? JSON.stringify({ type: frame.type, payload: frame.payload, id: randomUUID(), timestamp: Date.now() }));
      if (intervalMs) await new Promise((r) => setTimeout(r, intervalMs));
    }
  }

  vaultAnswer(payload) {
    const password = payload?.password;
    if (payload?.isSetup) {
      if (typeof password !== "string" || password !== payload?.confirmPassword) {
        return [{ type: "error", payload: { message: "两次密码不一致", code: "VAULT_ERROR" } }];
      }
      this.vaultPassword = password;
      return [{ type: "vault.unlocked", payload: { message: "秘洞已开启" } }];
    }
    if (this.vaultPassword !== null && password === this.vaultPassword) {
      return [{ type: "vault.unlocked", payload: { message: "秘洞已开启" } }];
    }
    return [{ type: "error", payload: { message: "密码错误", code: "VAULT_WRONG_PASSWORD" } }];
  }

  async start(port = 0) {
    this.server = createServer((req, res) => void this.handle(req, res));
    this.wss = new WebSocketServer({ noServer: true });
    this.server.on("upgrade", (req, socket, head) => {
      const path = new URL(req.url, "http://x").pathname;
      if (path !== "/ws") return socket.destroy();
      const refuse = this.takeScript("UPGRADE", path);
      if (refuse) {
        this.log(`[fake] upgrade refused with ${refuse.status}`);
        this.frames.push({ type: "upgrade.refused", payload: { status: refuse.status }, receivedAt: Date.now() });
        socket.end(`HTTP/1.1 ${refuse.status} ${refuse.body ?? ""}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
        return;
      }
      this.wss.handleUpgrade(req, socket, head, (ws) => this.desktop(ws));
    });
    await new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port, "127.0.0.1", resolve);
    });
    this.port = this.server.address().port;
    return this;
  }

  async close() {
    for (const socket of this.sockets) socket.terminate();
    this.wss?.close();
    this.server?.closeAllConnections?.();
    await new Promise((resolve) => this.server?.close(() => resolve()) ?? resolve());
  }

  // --- WebSocket: the desktop's connection ---

  desktop(ws) {
    this.sockets.add(ws);
    ws.on("close", () => this.sockets.delete(ws));
    ws.on("message", (data) => {
      const message = parse(data.toString("utf8"));
      if (!message || typeof message !== "object") return;
      this.frames.push({ ...message, receivedAt: Date.now() });
      // What a chat message carries (no secret in it), for the window tests.
      const chat = message.type === "chat.send" ? ` ${JSON.stringify({ content: message.payload?.content, history: message.payload?.history })}` : "";
      // Whether a connect carried a login (never the token itself).
      const connect = message.type === "connect" ? ` ${JSON.stringify({ mode: message.payload?.mode, withToken: Boolean(message.payload?.authToken) })}` : "";
      this.log(`[fake] ws ${message.type}${chat}${connect}`);
      this.frameWaiters = this.frameWaiters.filter((w) => !w.test(message));
      const reply = (type, payload) =>
        ws.send(JSON.stringify({ type, payload, id: randomUUID(), timestamp: Date.now() }));
      switch (message.type) {
        case "connect": {
          const rule = this.takeScript("WS", "connect");
          if (rule?.destroy) return ws.terminate();
          if (rule?.reply) return void this.play(ws, rule.reply, rule.intervalMs);
          if (rule) return reply("error", { message: rule.body?.message ?? "Refused", code: rule.body?.code });
          this.sessions += 1;
          return reply("connected", { sessionId: `fake-session-${this.sessions}`, skills: [] });
        }
        case "skill.config.get": {
          const name = message.payload?.skillName;
          const entry = this.skillConfigs.get(name) ?? { fields: [], config: {} };
          return reply("skill.config.response", { skillName: name, fields: entry.fields, config: entry.config });
        }
        case "skill.config.set": {
          const name = message.payload?.skillName;
          const entry = this.skillConfigs.get(name) ?? { fields: [], config: {} };
          this.skillConfigs.set(name, { ...entry, config: message.payload?.config ?? {} });
          return undefined;
        }
        case "bridge.register": {
          const refuse = this.takeScript("WS", "bridge.register");
          if (refuse) return reply("error", { message: refuse.body?.message ?? "Refused" });
          const p = message.payload ?? {};
          const bridge = {
            bridgeId: `bridge-${randomUUID()}`,
            agentType: p.agentType,
            gatewayUrl: p.gatewayUrl,
            authToken: p.authToken,
            ws,
          };
          this.bridges.push(bridge);
          return reply("bridge.registered", { bridgeId: bridge.bridgeId });
        }
        case "chat.send": {
          const rule = this.takeScript("WS", "chat.send");
          if (rule?.reply) return void this.play(ws, rule.reply, rule.intervalMs);
          const content = message.payload?.content ?? "";
          reply("chat.chunk", { delta: `echo: ${content}` });
          return reply("chat.done", { fullContent: `echo: ${content}`, skillsInvoked: [], attachments: [] });
        }
        case "chat.stop": {
          const rule = this.takeScript("WS", "chat.stop");
          return rule?.reply ? void this.play(ws, rule.reply, rule.intervalMs) : undefined;
        }
        case "vault.password": {
          const rule = this.takeScript("WS", "vault.password");
          return void this.play(ws, rule?.reply ?? this.vaultAnswer(message.payload), rule?.intervalMs);
        }
        default:
          return undefined;
      }
    });
  }

  // --- phone bridges ---

  /** The newest bridge whose socket is open (of `agentType` when given). */
  openBridge(agentType) {
    for (let i = this.bridges.length - 1; i >= 0; i--) {
      const b = this.bridges[i];
      if (b.ws.readyState === 1 && (!agentType || b.agentType === agentType)) return b;
    }
    return null;
  }

  /** Resolves with the first frame (received from now on) that `test` accepts. */
  waitForFrame(test, timeoutMs = 30_000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.frameWaiters = this.frameWaiters.filter((w) => w !== waiter);
        reject(new Error(`no matching frame within ${timeoutMs} ms`));
      }, timeoutMs);
      const waiter = {
        test: (m) => {
          if (!test(m)) return false;
          globalThis.clearTimeout(timer);
          resolve(m);
          return true;
        },
      };
      this.frameWaiters.push(waiter);
    });
  }

  /** Sends a phone's message to the newest open bridge; false when none is open. */
  sendToBridge(type, payload, agentType) {
    const bridge = this.openBridge(agentType);
    if (!bridge) return false;
    bridge.ws.send(JSON.stringify({ id: randomUUID(), type, timestamp: Date.now(), payload }));
    return true;
  }

  /**
   * A phone's chat through the bridge: resolves with its chunks and the
   * "bridge.chat.done" or "bridge.chat.error" that ends it.
   */
  async phoneChat({ agentType, conversationId = randomUUID(), content, sessionKey, attachments, timeoutMs = 120_000 }) {
    const mine = (m) => m.payload?.conversationId === conversationId;
    const ended = this.waitForFrame(
      (m) => mine(m) && (m.type === "bridge.chat.done" || m.type === "bridge.chat.error"),
      timeoutMs,
    );
    const from = this.frames.length;
    const payload = { conversationId, content, sessionKey, ...(attachments ? { attachments } : {}) };
    if (!this.sendToBridge("bridge.chat.request", payload, agentType)) throw new Error("no bridge is registered");
    const end = await ended;
    const frames = this.frames.slice(from).filter(mine);
    const chunks = frames.filter((m) => m.type === "bridge.chat.chunk").map((m) => m.payload.delta);
    const skillEvents = frames.filter((m) => m.type === "bridge.skill.event").map((m) => m.payload);
    return { conversationId, end, chunks, skillEvents, frames };
  }

  /** A phone's skill list request: resolves with the bridge's answer. */
  async phoneSkillList({ agentType, requestId = randomUUID(), timeoutMs = 60_000 } = {}) {
    const answer = this.waitForFrame(
      (m) => m.type === "bridge.skill.list.response" && m.payload?.requestId === requestId,
      timeoutMs,
    );
    if (!this.sendToBridge("bridge.skill.list.request", { requestId }, agentType)) throw new Error("no bridge is registered");
    return (await answer).payload;
  }

  // --- HTTP ---

  takeScript(method, path) {
    const at = this.scripts.findIndex((s) => s.method === method && s.path === path && s.times > 0);
    if (at < 0) return null;
    const rule = this.scripts[at];
    rule.times -= 1;
    if (rule.times <= 0) this.scripts.splice(at, 1);
    return rule;
  }

  cors(req) {
    const origin = req.headers.origin;
    if (!origin || !this.origins.has(origin)) return {};
    return {
      "Access-Control-Allow-Origin": origin,
      "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE, HEAD, OPTIONS",
      "Access-Control-Allow-Headers": "Authorization, Content-Type",
      "Access-Control-Max-Age": "600",
      Vary: "Origin",
    };
  }

  async handle(req, res) {
    const url = new URL(req.url, "http://127.0.0.1");
    const path = url.pathname;
    const cors = this.cors(req);
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors);
      return res.end();
    }
    const text = await readBody(req);
    const body = parse(text);

    if (path.startsWith("/__fake/")) return this.control(req, res, path, url, body);

    const received = {
      method: req.method,
      path,
      query: Object.fromEntries(url.searchParams),
      headers: {
        authorization: req.headers.authorization,
        origin: req.headers.origin,
        "content-type": req.headers["content-type"],
      },
      body,
      receivedAt: Date.now(),
    };
    this.requests.push(received);
    this.log(describe(req.method, path, body));

    const rule = this.takeScript(req.method, path);
    if (rule) {
      if (rule.hang) return; // never answers; the client's time-out must act
      if (rule.delayMs) await new Promise((r) => setTimeout(r, rule.delayMs));
      if (rule.destroy) return req.socket.destroy();
      // When a scripted answer left (a test orders what the page did after it).
      received.answeredAt = Date.now();
      const payload = typeof rule.body === "string" ? rule.body : JSON.stringify(rule.body ?? {});
      // noCors: the request is taken, but the browser refuses the page its answer.
      res.writeHead(rule.status, { "Content-Type": rule.contentType, ...(rule.noCors ? {} : cors) });
      return res.end(payload);
    }
    const route = routes[`${req.method} ${path}`];
    if (!route) return json(res, 404, { ok: false, error: `Not found: ${req.method} ${path}` }, cors);
    const [status, answer] = route.call(this, body ?? {}, req);
    if (Buffer.isBuffer(answer)) {
      res.writeHead(status, { "Content-Type": "image/png", ...cors });
      return res.end(answer);
    }
    if (answer === undefined) {
      res.writeHead(status, cors);
      return res.end();
    }
    if (Buffer.isBuffer(answer)) {
      res.writeHead(status, { "Content-Type": "image/png", ...cors });
      return res.end(answer);
    }
    return json(res, status, answer, cors);
  }

  control(req, res, path, url, body) {
    // A page under test may script the fake itself (the chat benchmark does).
    const ok = (value = { ok: true }) => json(res, 200, value, this.cors(req));
    switch (`${req.method} ${path}`) {
      case "POST /__fake/script":
        this.script(body);
        return ok();
      case "GET /__fake/requests": {
        const only = url.searchParams.get("path");
        return ok(only ? this.requestsTo(only) : this.requests);
      }
      case "POST /__fake/users":
        this.addUser(body.phone, body.password);
        return ok();
      case "POST /__fake/reset":
        this.reset();
        return ok();
      case "GET /__fake/frames":
        return ok(this.frames);
      case "POST /__fake/push":
        this.push(body.type, body.payload);
        return ok();
      case "GET /__fake/bridges":
        return ok(
          this.bridges.map((b) => ({
            bridgeId: b.bridgeId,
            agentType: b.agentType,
            gatewayUrl: b.gatewayUrl,
            open: b.ws.readyState === 1,
          })),
        );
      case "POST /__fake/bridge":
        return this.sendToBridge(body.type, body.payload, body.agentType)
          ? ok()
          : json(res, 409, { ok: false, error: "no bridge is registered" });
      case "POST /__fake/drop":
        this.dropDesktops();
        return ok();
      case "GET /__fake/marks":
        return ok(this.marks);
      default:
        return json(res, 404, { ok: false, error: "no such control route" });
    }
  }
}

function account(phone, user, extra = {}) {
  return {
    userId: user.userId,
    phone,
    token: user.token,
    createdAt: user.createdAt,
    plan: "free",
    planExpires: null,
    planTier: null,
    isByok: false,
    ...extra,
  };
}

function bearer(req, fake) {
  const auth = req.headers.authorization ?? "";
  const token = auth.startsWith("Bearer ") ? auth.slice(7) : "";
  return [...fake.users.values()].some((u) => u.token === token);
}

/** "METHOD /path" -> (body, req) => [status, answer]. `this` is the FakePlatform. */
const routes = {
  "POST /auth/send-code"(body) {
    if (!body.phone) return [200, { ok: false, error: "Phone required" }];
    return [200, { ok: true }];
  },
  "POST /auth/send-reset-code"(body) {
    if (!this.users.has(body.phone)) return [200, { ok: false, error: "Account not found" }];
    return [200, { ok: true }];
  },
  "POST /auth/register"(body) {
    if (body.code !== FAKE_CODE) return [200, { ok: false, error: "Invalid verification code" }];
    if (this.users.has(body.phone)) return [200, { ok: false, error: "Phone already registered" }];
    const user = this.addUser(body.phone, body.password);
    return [200, { ok: true, data: account(body.phone, user, { trialGranted: true }) }];
  },
  "POST /auth/login"(body) {
    const user = this.users.get(body.phone);
    if (!user || user.password !== body.password) {
      return [200, { ok: false, error: "Wrong phone number or password" }];
    }
    return [200, { ok: true, data: account(body.phone, user) }];
  },
  "POST /auth/reset-password"(body) {
    const user = this.users.get(body.phone);
    if (!user) return [200, { ok: false, error: "Account not found" }];
    if (body.code !== FAKE_CODE) return [200, { ok: false, error: "Invalid verification code" }];
    user.password = body.newPassword;
    return [200, { ok: true }];
  },
  "GET /hosted/status"() {
    return [200, { activated: false }];
  },
  "POST /memory/extract"(_body, req) {
    if (!bearer(req, this)) return [401, { ok: false, error: "Unauthorized" }];
    return [200, { ok: true }];
  },
  "GET /api/health"() {
    return [200, { ok: true }];
  },
  "HEAD /api/health"() {
    return [200, undefined];
  },

  // --- the account views ---

  "GET /api/user/settings/personalization"(_body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    return [200, { ok: true, enabled: user.personalization }];
  },
  "PUT /api/user/settings/personalization"(body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    if (typeof body.enabled !== "boolean") return [400, { ok: false, error: "enabled must be a boolean" }];
    user.personalization = body.enabled;
    return [200, { ok: true }];
  },
  "GET /auth/invite-status"(_body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    const used = user.rewards.filter((r) => r.reward_type === "register_inviter").length;
    return [
      200,
      { inviteCode: user.inviteCode, monthly: { used, limit: 10 }, rewards: user.rewards, canUseInviteCode: user.canUseInviteCode },
    ];
  },
  "POST /auth/regenerate-invite-code"(_body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    user.inviteCode = String(100000 + Math.floor(Math.random() * 900000));
    return [200, { ok: true }];
  },
  "POST /auth/apply-invite-code"(body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    const inviter = [...this.users.values()].find((u) => u.inviteCode === body.inviteCode && u !== user);
    if (!inviter || !user.canUseInviteCode) return [200, { ok: false, error: "邀请码无效或已使用" }];
    user.canUseInviteCode = false;
    user.plan = "member";
    user.planTier = "day";
    user.planExpires = Date.now() + 3 * 86_400_000;
    inviter.rewards.push({ reward_type: "register_inviter", status: "confirmed", days: 3 });
    return [200, { ok: true }];
  },
  "GET /api/invite/poster"() {
    return [200, posterPng()];
  },
  "POST /api/safety/complaint"(body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    if (typeof body.description !== "string" || body.description.trim() === "") {
      return [400, { ok: false, error: "description is required" }];
    }
    this.complaints.push({ userId: user.userId, ...body });
    return [200, { ok: true, message: "举报已收到，我们会在 7 个工作日内处理。" }];
  },
  "GET /api/skill-library"(_body, req) {
    const user = userOf(req, this);
    const skills = this.library.map((skill) => {
      const installed = user?.installed.has(skill.name) ?? false;
      const installedAgents = { ...(skill.installedAgents ?? {}) };
      if (installed) installedAgents.builtin = true;
      return { ...skill, installed: installed || Object.keys(installedAgents).length > 0, installedAgents };
    });
    return [200, { skills }];
  },
  "POST /api/skill-library/install"(body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    if (!this.library.some((s) => s.name === body.skillName)) return [404, { ok: false, error: "Skill not found" }];
    user.installed.add(body.skillName);
    return [200, { ok: true }];
  },
  "POST /api/skill-library/uninstall"(body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    user.installed.delete(body.skillName);
    return [200, { ok: true }];
  },
  "POST /skills/register"(body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    if (!/^[a-z0-9-]+$/.test(body.name ?? "") || !Array.isArray(body.functions)) return [400, { error: "Invalid skill" }];
    addUserSkill(this, user, { name: body.name, description: body.description, functions: body.functions, emoji: "🌐" });
    return [200, { ok: true, skill: { name: body.name } }];
  },
  "POST /skills/md/upload"(body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    const name = /^#\s*([a-z0-9-]+)/m.exec(body.content ?? "")?.[1];
    if (!name) return [200, { error: "SKILL.md has no skill name heading" }];
    addUserSkill(this, user, { name, description: "Imported from SKILL.md", functions: [], emoji: "📝" });
    return [200, { ok: true, skill: { name } }];
  },
  "POST /skills/md/generate"(body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    const description = String(body.description ?? "");
    return [
      200,
      {
        parsed: { emoji: "🤖", name: "generated-skill", description },
        content: `# generated-skill\n${description}\n\n## functions\n\n### run\nDoes what was asked.`,
      },
    ];
  },
  "GET /memory"(_body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    return [200, { ok: true, data: user.memory }];
  },
  "PUT /memory"(body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    if (typeof body.content !== "string") return [400, { ok: false, error: "content must be a text" }];
    user.memory = { content: body.content, updatedAt: new Date().toISOString() };
    return [200, { ok: true, data: { updatedAt: user.memory.updatedAt } }];
  },
  "GET /api/changelog"(_body, req) {
    if (!bearer(req, this)) return [401, { ok: false, error: "Unauthorized" }];
    return [200, { versions: [], should_show_pre: false, should_show_post: false, latest_version: "3.0.10" }];
  },
  "POST /api/changelog/ack"(_body, req) {
    if (!bearer(req, this)) return [401, { ok: false, error: "Unauthorized" }];
    return [200, { ok: true }];
  },
  "GET /api/usage"(_body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    if (this.usage) return [200, this.usage];
    const member = user.plan !== "free";
    return [
      200,
      {
        plan: user.plan,
        planExpires: user.planExpires,
        isByok: user.isByok,
        planTier: user.planTier,
        quota: { msg: member ? 300 : 20, search: member ? 30 : 2 },
        daily: { msg: this.framesOf("chat.send").length, search: 1 },
      },
    ];
  },
  "GET /api/subscription/orders"(_body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    return [200, { orders: user.orders }];
  },
  "POST /api/subscription/create"(body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    if (!["day", "month", "year"].includes(body.duration) || !["WECHAT", "DCEP"].includes(body.channel)) {
      return [200, { error: "Invalid order" }];
    }
    this.orderCount += 1;
    const id = `order-${this.orderCount}`;
    user.orders.unshift({
      id,
      duration: body.duration,
      created_at: Date.now(),
      paid_at: null,
      amount: { day: 600, month: 2900, year: 28800 }[body.duration],
      status: "pending",
      channel: body.channel,
    });
    return [200, { payUrl: `https://pay.fake.test/checkout/${id}?channel=${body.channel}` }];
  },
  "POST /api/subscription/refund"(body, req) {
    const user = userOf(req, this);
    if (!user) return UNAUTHORIZED;
    const order = user.orders.find((o) => o.id === body.orderId);
    if (!order || order.status !== "paid") return [200, { error: "订单不可退款" }];
    order.status = "refunded";
    user.plan = "free";
    user.planTier = null;
    user.planExpires = null;
    return [200, { ok: true }];
  },
  "GET /api/today-weather"(_body, req) {
    if (!bearer(req, this)) return [401, { statusCode: 401, message: "Unauthorized" }];
    return [200, { available: false }];
  },
  "GET /files/pixel.png"() {
    return [200, PIXEL_PNG];
  },
};

const UNAUTHORIZED = [401, { ok: false, error: "Unauthorized" }];

/** The account a request's bearer token belongs to, if any. */
function userOf(req, fake) {
  const auth = req.headers.authorization ?? "";
  const token = auth.startsWith("Bearer ") ? auth.slice(7) : "";
  return [...fake.users.values()].find((u) => u.token === token) ?? null;
}

function addUserSkill(fake, user, skill) {
  fake.library = fake.library.filter((s) => s.name !== skill.name);
  fake.library.push({
    version: "1.0.0",
    author: user.userId,
    category: "tools",
    audit: "unreviewed",
    permissions: [],
    environments: ["cloud"],
    installCount: 0,
    visibility: "private",
    ...skill,
  });
  user.installed.add(skill.name);
}

/** The library the fake starts with: a skill for each case the views tell apart. */
export function defaultLibrary() {
  return [
    {
      name: "weather",
      description: "Current weather and forecasts",
      version: "1.2.0",
      author: "ZALTO",
      emoji: "🌤️",
      category: "tools",
      audit: "platform",
      permissions: ["network"],
      functions: [{ name: "get_weather", description: "Weather for a city" }],
      environments: ["cloud"],
      installCount: 1520,
      featured: true,
      locales: { zh: { displayName: "天气查询", description: "实时天气与预报", functions: { get_weather: "查询城市天气" } } },
    },
    {
      name: "file-organizer",
      description: "Sorts the files of a folder",
      version: "0.9.1",
      author: "community",
      emoji: "🗂️",
      category: "productivity",
      audit: "ecosystem",
      permissions: ["filesystem", "exec"],
      functions: [{ name: "organize", description: "Sort a folder by type" }],
      environments: ["desktop"],
      installCount: 87,
      locales: { zh: { displayName: "文件整理", description: "按类型整理文件夹" } },
    },
    {
      name: "stock-watch",
      description: "Watches share prices",
      version: "2.0.0",
      author: "ZALTO",
      emoji: "📈",
      category: "finance",
      audit: "platform",
      permissions: ["network"],
      functions: [],
      environments: ["cloud", "mobile"],
      installCount: 310,
      featured: true,
      locales: { zh: { displayName: "股价盯盘", description: "关注股价变化" } },
    },
    {
      name: "translator",
      description: "Translates between languages",
      version: "1.0.0",
      author: "ZALTO",
      emoji: "🌐",
      category: "tools",
      audit: "platform",
      permissions: ["network"],
      functions: [{ name: "translate", description: "Translate a text" }],
      environments: ["cloud"],
      installCount: 640,
    },
    {
      name: "proactive",
      description: "Reaches out when something matters",
      version: "1.0.0",
      author: "ZALTO",
      emoji: "💡",
      audit: "platform",
      permissions: [],
      functions: [],
      environments: ["cloud"],
      installCount: 0,
      isDefault: true,
      visibility: "public",
      skillType: "system",
    },
  ];
}

// A small poster: a PNG with an orange gradient, made without any library.
let poster = null;
function posterPng() {
  if (poster) return poster;
  const width = 300;
  const height = 420;
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      row[1 + x * 3] = 255;
      row[2 + x * 3] = Math.round(160 - (y / height) * 60);
      row[3 + x * 3] = Math.round(64 - (x / width) * 40);
    }
    rows.push(row);
  }
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per channel
  header[9] = 2; // RGB
  poster = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(Buffer.concat(rows))),
    chunk("IEND", Buffer.alloc(0)),
  ]);
  return poster;
}

function crc32(buffer) {
  let crc = 0xffffffff;
  for (const byte of buffer) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// A 2 x 2 orange PNG, for attachments and images in replies.
const PIXEL_PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4f+gQAxP4/x8BAAf/A7ivnwBgAAAAAElFTkSuQmCC",
  "base64",
);

// --- as a program ---

if (process.argv[1] && import.meta.url === new URL(process.argv[1], "file://").href) {
  const args = process.argv.slice(2);
  let port = 0;
  const origins = [];
  const users = [];
  for (let i = 0; i < args.length; ++i) {
    if (args[i] === "--port") port = Number(args[++i]);
    else if (args[i] === "--origin") origins.push(args[++i]);
    else if (args[i] === "--user") users.push(args[++i]);
    else {
      process.stderr.write(`fake_platform: unknown argument ${args[i]}\n`);
      process.exit(2);
    }
  }
  const fake = new FakePlatform({ origins, log: (line) => process.stdout.write(line + "\n") });
  for (const u of users) {
    const [phone, password, token] = u.split(":");
    const user = fake.addUser(phone, password);
    if (token) user.token = token;
  }
  await fake.start(port);
  process.stdout.write(`FAKE_PLATFORM_PORT=${fake.port}\n`);
  const stop = () => fake.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
