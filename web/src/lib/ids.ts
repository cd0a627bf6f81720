// Ids of stored records: the time in base 36 and six random base-36 characters.

const ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyz";

function randomChars(count: number): string {
  const bytes = new Uint8Array(count);
  globalThis.crypto.getRandomValues(bytes);
  let out = "";
  // 252 is the largest multiple of 36 below 256: dropping larger bytes keeps
  // every character equally likely.
  for (let i = 0; out.length < count; i++) {
    if (i === bytes.length) {
      globalThis.crypto.getRandomValues(bytes);
      i = 0;
    }
    if (bytes[i] < 252) out += ALPHABET[bytes[i] % 36];
  }
  return out;
}

export function newId(now: number = Date.now()): string {
  return now.toString(36) + randomChars(6);
}
