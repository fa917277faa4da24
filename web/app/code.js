// The connection code rule, shared with the programs: exactly ten characters
// from an alphabet without look-alikes (no 0, 1, l, o, I, O).
export const CODE_ALPHABET = "23456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
export const CODE_HINT = "连接码是 10 位字母或数字";

export function validCode(s) {
  if (typeof s !== "string" || s.length !== 10) return false;
  for (const c of s) if (!CODE_ALPHABET.includes(c)) return false;
  return true;
}

// What the code box keeps of pasted text: letters and digits, at most ten.
export function sanitizeCode(s) {
  return String(s).replace(/[^0-9A-Za-z]/g, "").slice(0, 10);
}

// Random decimal digits for transfer ids.
export function randomDigits(n) {
  const b = new Uint8Array(n);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => String(x % 10)).join("");
}
