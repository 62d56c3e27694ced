// Texts that leave the page for the shell's log: redacted and bounded.

const EMAIL = /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g;
const HOME = /(\/home\/|\/Users\/)[^/\s]+|[A-Za-z]:[\\/]Users[\\/][^\\/\s]+/gi;
const URL = /https?:\/\/[^\s]*/gi;

export function redactAction(action) {
  return String(action)
    .replace(/[\t\r\n]/g, " ")
    .replace(EMAIL, "<redacted-email>")
    .replace(HOME, "<user-home>")
    .slice(0, 96);
}

function rawDescription(err) {
  if (err instanceof Error || (err && typeof err === "object" && "message" in err && "name" in err)) {
    const name = typeof err.name === "string" && /^[A-Za-z][A-Za-z0-9]{0,31}$/.test(err.name) ? err.name : "Error";
    const message = typeof err.message === "string" && err.message !== "" ? err.message : "no message";
    return name + ": " + message;
  }
  if (typeof err === "string") return err === "" ? "empty rejection" : err;
  return "non-Error rejection";
}

// The one-line description of an error or rejection reason.
export function describeError(err) {
  return rawDescription(err)
    .replace(URL, "<redacted-url>")
    .replace(EMAIL, "<redacted-email>")
    .replace(HOME, "<user-home>")
    .replace(/[\u0000-\u001f\u007f-\u009f]/g, " ")
    .replace(/\s+/g, " ")
    .slice(0, 256);
}

// A command line's message used as a title: its first letter in upper case,
// the rest as written (names and codes keep their case).
export function sentenceCase(text) {
  const s = String(text ?? "");
  const first = s.codePointAt(0);
  if (first === undefined) return s;
  const ch = String.fromCodePoint(first);
  return ch.toLocaleUpperCase("en") + s.slice(ch.length);
}
