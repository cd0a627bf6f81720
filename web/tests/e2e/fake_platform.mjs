#!/usr/bin/env node
// A fake platform server for the page's end-to-end tests and the window tests:
// the WebSocket "/ws" that the native connection speaks to, the HTTP API the
// page calls, CORS answers for the app's origins, and routes under "/__fake/"
// through which a test scripts answers and reads what the fake received.
//
// In a test (node):   const fake = await new FakePlatform().start();
// As a program:       node fake_platform.mjs [--port N] [--origin O]... [--user PHONE:PASSWORD]...
//                     prints "FAKE_PLATFORM_PORT=<n>", then one "[fake] ..." line per request.
//
// Control routes (JSON bodies):
//   POST /__fake/script   {method, path, status?, body?, contentType?, delayMs?, hang?, times?}
//                         the next `times` (default: all) matching requests get this answer
//   GET  /__fake/requests ?path=P  what the fake received (method, path, query, headers, body)
//   POST /__fake/users    {phone, password}  an account that exists
//   POST /__fake/reset    forget scripts, requests, frames and accounts
//   GET  /__fake/frames   WebSocket messages received ({type, payload, ...})
//   POST /__fake/push     {type, payload}  sent to every connected desktop
//
// Adding an endpoint for a new view: add a handler to `routes` below.

import { createServer } from "node:http";
import { createRequire } from "node:module";
import { randomUUID } from "node:crypto";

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
    /** phone -> {userId, password, token, createdAt} */
    this.users = new Map();
    this.sessions = 0;
  }

  addUser(phone, password) {
    const user = {
      userId: `user-${this.users.size + 1}`,
      password,
      token: `token-${randomUUID()}`,
      createdAt: Date.UTC(2026, 0, 1),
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

  async start(port = 0) {
    this.server = createServer((req, res) => void this.handle(req, res));
    this.wss = new WebSocketServer({ noServer: true });
    this.server.on("upgrade", (req, socket, head) => {
      if (new URL(req.url, "http://x").pathname !== "/ws") return socket.destroy();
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
      this.frames.push(message);
      this.log(`[fake] ws ${message.type}`);
      const reply = (type, payload) =>
        ws.send(JSON.stringify({ type, payload, id: randomUUID(), timestamp: Date.now() }));
      switch (message.type) {
        case "connect": {
          const refuse = this.takeScript("WS", "connect");
          if (refuse) return reply("error", { message: refuse.body?.message ?? "Refused" });
          this.sessions += 1;
          return reply("connected", { sessionId: `fake-session-${this.sessions}`, skills: [] });
        }
        case "chat.send": {
          const content = message.payload?.content ?? "";
          reply("chat.chunk", { delta: `echo: ${content}` });
          return reply("chat.done", { fullContent: `echo: ${content}`, skillsInvoked: [], attachments: [] });
        }
        default:
          return undefined;
      }
    });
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

    this.requests.push({
      method: req.method,
      path,
      query: Object.fromEntries(url.searchParams),
      headers: {
        authorization: req.headers.authorization,
        origin: req.headers.origin,
        "content-type": req.headers["content-type"],
      },
      body,
    });
    this.log(describe(req.method, path, body));

    const rule = this.takeScript(req.method, path);
    if (rule) {
      if (rule.hang) return; // never answers; the client's time-out must act
      if (rule.delayMs) await new Promise((r) => setTimeout(r, rule.delayMs));
      if (rule.destroy) return req.socket.destroy();
      const payload = typeof rule.body === "string" ? rule.body : JSON.stringify(rule.body ?? {});
      res.writeHead(rule.status, { "Content-Type": rule.contentType, ...cors });
      return res.end(payload);
    }
    const route = routes[`${req.method} ${path}`];
    if (!route) return json(res, 404, { ok: false, error: `Not found: ${req.method} ${path}` }, cors);
    const [status, answer] = route.call(this, body ?? {}, req);
    if (answer === undefined) {
      res.writeHead(status, cors);
      return res.end();
    }
    return json(res, status, answer, cors);
  }

  control(req, res, path, url, body) {
    const ok = (value = { ok: true }) => json(res, 200, value);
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
  "GET /api/changelog"(_body, req) {
    if (!bearer(req, this)) return [401, { ok: false, error: "Unauthorized" }];
    return [200, { versions: [], should_show_pre: false, should_show_post: false, latest_version: "3.0.10" }];
  },
  "POST /api/changelog/ack"(_body, req) {
    if (!bearer(req, this)) return [401, { ok: false, error: "Unauthorized" }];
    return [200, { ok: true }];
  },
};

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
    const at = u.indexOf(":");
    fake.addUser(u.slice(0, at), u.slice(at + 1));
  }
  await fake.start(port);
  process.stdout.write(`FAKE_PLATFORM_PORT=${fake.port}\n`);
  const stop = () => fake.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
