// Which addresses from a message the page may open or load. A reply is outside
// input: its links may only leave for the system browser with a web or mail
// scheme, and its images may only come from the web or from the platform
// itself, never from this computer or the local network.

function parse(text: string, base?: string): URL | null {
  try {
    return new URL(text, base);
  } catch {
    return null;
  }
}

/** A link the system browser may be asked to open: http, https or mailto. */
export function isOpenableLink(href: string | null | undefined): boolean {
  if (!href) return false;
  const url = parse(href.trim());
  return url !== null && (url.protocol === "http:" || url.protocol === "https:" || url.protocol === "mailto:");
}

function ipv4(host: string): number[] | null {
  const m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (!m) return null;
  const parts = m.slice(1).map(Number);
  return parts.every((p) => p <= 255) ? parts : null;
}

function isPrivateIpv4([a, b]: number[]): boolean {
  return (
    a === 0 ||
    a === 10 ||
    a === 127 ||
    (a === 100 && b >= 64 && b <= 127) ||
    (a === 169 && b === 254) ||
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168) ||
    a >= 224
  );
}

/** Loopback, private, link-local or unspecified: an address of this computer or its network. */
export function isLocalHost(hostname: string): boolean {
  const host = hostname.toLowerCase().replace(/\.$/, "");
  if (host === "localhost" || host.endsWith(".localhost") || host.endsWith(".local")) return true;
  const v4 = ipv4(host);
  if (v4) return isPrivateIpv4(v4);
  if (host.startsWith("[") && host.endsWith("]")) {
    const v6 = host.slice(1, -1);
    if (v6 === "::" || v6 === "::1") return true;
    // IPv4-mapped (the URL parser writes them in hex: ::ffff:7f00:1).
    const mapped = /^::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(v6);
    if (mapped) {
      const hi = parseInt(mapped[1], 16);
      const lo = parseInt(mapped[2], 16);
      return isPrivateIpv4([hi >> 8, hi & 255, lo >> 8, lo & 255]);
    }
    return /^f[cd]/.test(v6) || /^fe[89ab]/.test(v6);
  }
  return false;
}

/**
 * An http(s) image address that the page may load: on the platform's own
 * host (`platformBase`, which may well be local in a test or a private
 * deployment), or on a host that is not local.
 */
export function isLoadableImage(src: string | null | undefined, platformBase?: string | null): boolean {
  if (!src) return false;
  const url = parse(src.trim());
  if (!url || (url.protocol !== "http:" && url.protocol !== "https:")) return false;
  if (platformBase) {
    const platform = parse(platformBase);
    if (platform && platform.origin === url.origin) return true;
  }
  return !isLocalHost(url.hostname);
}

/**
 * The address of a file on the platform given by a path (`url` is not an
 * absolute web address): resolved under the platform's HTTP base address, and
 * kept only when it stays on the platform's origin. Joined as texts, a path
 * like "@evil.example/x" made "https://platform@evil.example/x", another host.
 */
export function platformFileAddress(url: string, platformBase: string | null | undefined): string | null {
  if (!platformBase) return null;
  // Under the base's own path, as the path is meant ("/uploads/a" of "https://h/api" is "https://h/api/uploads/a").
  const base = parse(platformBase.endsWith("/") ? platformBase : platformBase + "/");
  if (!base || (base.protocol !== "http:" && base.protocol !== "https:")) return null;
  const address = parse(url.replace(/^[/\\]+/, ""), base.href);
  return address !== null && address.origin === base.origin ? address.href : null;
}

/** An attachment's address: an absolute web address as it is, a path on the platform, else null. */
export function attachmentAddressOf(url: string, platformBase: string | null | undefined): string | null {
  if (url.startsWith("http://") || url.startsWith("https://")) return url;
  return platformFileAddress(url, platformBase);
}
