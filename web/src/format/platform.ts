// The interface's texts name macOS things (⌘K, Finder, the keychain). On other
// systems the same places read with that system's words; shortcuts bind to Ctrl
// there, so the key caps shown must say so too.

export const isMac: boolean =
  typeof navigator !== "undefined" && /Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent || "");

const LINUX_WORDS: ReadonlyArray<[RegExp, string]> = [
  [/⌘/g, "Ctrl+"],
  [/⌥/g, "Alt+"],
  [/Finder/g, "文件管理器"],
  [/macOS 钥匙串/g, "系统密钥环"],
  [/Mac 通知/g, "桌面通知"],
];

/** The text with this system's words in place of the macOS ones. */
export function platformText(text: string, mac: boolean = isMac): string {
  if (mac) return text;
  let out = text;
  for (const [re, word] of LINUX_WORDS) out = out.replace(re, word);
  return out;
}

/** Where the backend writes its log, for the start-failure screen. */
export function logFolder(mac: boolean = isMac): string {
  return mac ? "~/Library/Application Support/com.quibex.app/logs/" : "~/.local/share/com.quibex.app/logs/";
}
