// The platform at its own name, for a page that was handed no address: the
// page's server pick and everything after it reach the platform's secure
// endpoint as they do for a user, and that endpoint leads to the fake.
//
// The name leads to a loopback address of this run's own. There a TLS front,
// with a certificate of a test authority, passes the secure endpoint (port
// 443) on to the fake platform, and a recorder stands where the plain
// default points (port 3100): whatever reaches it went to an address the pick
// did not choose. Chromium finds the name through its resolver rules and
// takes that one certificate; quorvik-host (libcurl, Beast) through
// /etc/hosts and the trust store of a mount namespace of its own, so the
// native core runs unchanged.

import { spawnSync } from "node:child_process";
import { createHash, X509Certificate } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer, type Server } from "node:http";
import { connect, type Socket } from "node:net";
import { join } from "node:path";
import { createServer as createTlsServer } from "node:tls";

/** The platform server's host name, as the page's deployment names it. */
export const PLATFORM_HOST = "platform.zalto.chat";
/** The page's plain default, where nothing may go. */
export const PLAIN_SERVER_URL = `ws://${PLATFORM_HOST}:3100/ws`;
export const SECURE_SERVER_URL = `wss://${PLATFORM_HOST}/ws`;

const SYSTEM_HOSTS = "/etc/hosts";
const SYSTEM_TRUST = "/etc/ssl/certs/ca-certificates.crt";

/** A request that reached the plain default's port. */
export interface PlainRequest {
  method: string;
  path: string;
  /** A WebSocket's opening handshake rather than a plain request. */
  upgrade: boolean;
  body: string;
}

export interface PlatformAddress {
  /** The loopback address the name leads to. */
  address: string;
  /** What reached the plain default, in order. */
  plain: PlainRequest[];
  /** Chromium's flags: the name's address, and this one certificate taken. */
  chromiumArgs: string[];
  /** The command the relay (and so every quorvik-host) runs under. */
  relayPrefix: string[];
  stop(): Promise<void>;
}

function run(command: string, args: string[], cwd: string): void {
  const result = spawnSync(command, args, { cwd, encoding: "utf8" });
  if (result.status !== 0) throw new Error(`${command} ${args.join(" ")} failed:\n${result.stderr}`);
}

/** A test authority and the host's certificate signed by it, in `dir`. */
function certificates(dir: string): { ca: string; key: string; cert: string } {
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  run("openssl", ["req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=quorvik e2e authority"], dir);
  run("openssl", ["req", ...ec, "-keyout", "host.key", "-out", "host.csr", "-subj", `/CN=${PLATFORM_HOST}`], dir);
  writeFileSync(join(dir, "host.ext"), `subjectAltName=DNS:${PLATFORM_HOST}\nextendedKeyUsage=serverAuth\n`);
  run("openssl", ["x509", "-req", "-in", "host.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial", "1", "-days", "2", "-extfile", "host.ext", "-out", "host.crt"], dir);
  const read = (name: string) => readFileSync(join(dir, name), "utf8");
  return { ca: read("ca.crt"), key: read("host.key"), cert: read("host.crt") };
}

async function listen(server: Server | ReturnType<typeof createTlsServer>, address: string, port: number, what: string): Promise<void> {
  await new Promise<void>((resolve, reject) => {
    server.once("error", (error: NodeJS.ErrnoException) =>
      reject(new Error(`${what} cannot listen on ${address}:${port} (${error.code ?? error.message}); another program holds it`)),
    );
    server.listen(port, address, () => resolve());
  });
}

function close(server: Server | ReturnType<typeof createTlsServer>): Promise<void> {
  return new Promise((resolve) => server.close(() => resolve()));
}

/** The platform's name made to lead to `fakePort` (secure) and to a recorder (plain); its files go to `dir`. */
export async function platformAtItsAddress(fakePort: number, dir: string): Promise<PlatformAddress> {
  if (process.getuid?.() !== 0) throw new Error("the platform at its own name needs root: its port 443 and a mount namespace for quorvik-host");
  const byte = () => 1 + Math.floor(Math.random() * 254);
  const address = `127.${100 + Math.floor(Math.random() * 100)}.${byte()}.${byte()}`;
  const { ca, key, cert } = certificates(dir);

  // The secure endpoint: TLS ends here, the fake answers.
  const sockets = new Set<Socket>();
  const front = createTlsServer({ key, cert }, (socket) => {
    const upstream = connect(fakePort, "127.0.0.1");
    for (const s of [socket, upstream]) {
      sockets.add(s);
      s.on("close", () => sockets.delete(s));
    }
    socket.on("error", () => upstream.destroy());
    upstream.on("error", () => socket.destroy());
    socket.pipe(upstream).pipe(socket);
  });
  await listen(front, address, 443, "the platform's secure endpoint");

  // The plain default: recorded, never answered with anything usable.
  const plain: PlainRequest[] = [];
  const recorder = createHttpServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      plain.push({ method: req.method ?? "", path: req.url ?? "", upgrade: false, body: Buffer.concat(chunks).toString("utf8") });
      res.writeHead(503, { "Content-Type": "text/plain" });
      res.end("not the picked server");
    });
  });
  recorder.on("upgrade", (req, socket) => {
    plain.push({ method: req.method ?? "", path: req.url ?? "", upgrade: true, body: "" });
    socket.destroy();
  });
  try {
    await listen(recorder, address, 3100, "the plain default's recorder");
  } catch (error) {
    await close(front);
    throw error;
  }

  const hosts = join(dir, "hosts");
  writeFileSync(hosts, `${readFileSync(SYSTEM_HOSTS, "utf8")}\n${address} ${PLATFORM_HOST}\n`);
  const trust = join(dir, "trust.crt");
  writeFileSync(trust, `${readFileSync(SYSTEM_TRUST, "utf8")}\n${ca}`);
  const spki = createHash("sha256")
    .update(new X509Certificate(cert).publicKey.export({ type: "spki", format: "der" }))
    .digest("base64");

  return {
    address,
    plain,
    chromiumArgs: [`--host-resolver-rules=MAP ${PLATFORM_HOST} ${address}`, `--ignore-certificate-errors-spki-list=${spki}`],
    relayPrefix: [
      "unshare",
      "--mount",
      "--propagation",
      "private",
      "--",
      "sh",
      "-c",
      `mount --bind "$0" ${SYSTEM_HOSTS} && mount --bind "$1" ${SYSTEM_TRUST} && shift && exec "$@"`,
      hosts,
      trust,
    ],
    async stop() {
      for (const s of sockets) s.destroy();
      recorder.closeAllConnections();
      await Promise.all([close(front), close(recorder)]);
    },
  };
}
