// Global keyboard shortcuts. Shortcuts match the physical key (so they work
// whatever the keyboard layout or input method) with the command key (⌘ on a
// Mac, Ctrl elsewhere) and no other modifier. Text being composed by an input
// method is never taken; inside text fields and dialogs only the shortcuts
// meant for them work, so typing and dialog keys stay with their owners.

import { useEffect, useRef } from "react";
import { isMac } from "@/format/platform";

export interface Shortcut {
  /** KeyboardEvent.code of the physical key, e.g. "KeyK", "Digit1", "Comma". */
  code: string;
  /** Works while focus is in a text field. */
  inInputs?: boolean;
  /** Works while a dialog is open (only the palette toggle does). */
  inDialogs?: boolean;
  run: () => void;
}

const pageShortcuts: Shortcut[] = [];

function commandHeld(e: KeyboardEvent, mac: boolean): boolean {
  return mac ? e.metaKey : e.ctrlKey;
}

function otherModifiersHeld(e: KeyboardEvent, mac: boolean): boolean {
  return e.shiftKey || e.altKey || (mac ? e.ctrlKey : e.metaKey);
}

function inTextField(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  if (tag === "INPUT") {
    const type = (el as HTMLInputElement).type;
    return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file"].includes(type);
  }
  if ((el as HTMLElement).isContentEditable) return true;
  return !!el.closest?.(".cm-editor");
}

function dialogOpen(): boolean {
  return !!document.querySelector('[role="dialog"][data-state="open"], [role="alertdialog"][data-state="open"]');
}

export function matchShortcut(e: KeyboardEvent, list: readonly Shortcut[], mac: boolean = isMac): Shortcut | null {
  if (e.isComposing || e.keyCode === 229) return null;
  if (!commandHeld(e, mac) || otherModifiersHeld(e, mac)) return null;
  const inDialog = dialogOpen();
  const inInput = inTextField(document.activeElement);
  for (const s of list) {
    if (s.code !== e.code) continue;
    if (inDialog && !s.inDialogs) continue;
    if (inInput && !s.inInputs) continue;
    return s;
  }
  return null;
}

/** Installs the global list; page shortcuts registered with useShortcuts are tried first. */
export function installShortcuts(global: readonly Shortcut[], mac: boolean = isMac): () => void {
  const onKey = (e: KeyboardEvent) => {
    const hit = matchShortcut(e, [...pageShortcuts].reverse(), mac) ?? matchShortcut(e, global, mac);
    if (!hit) return;
    e.preventDefault();
    hit.run();
  };
  window.addEventListener("keydown", onKey);
  return () => window.removeEventListener("keydown", onKey);
}

/** A page's own shortcut while the page is mounted (one per call). */
export function useShortcuts(shortcut: Shortcut): void {
  const ref = useRef(shortcut);
  ref.current = shortcut;
  const { code, inInputs, inDialogs } = shortcut;
  useEffect(() => {
    const entry: Shortcut = { code, inInputs, inDialogs, run: () => ref.current.run() };
    pageShortcuts.push(entry);
    return () => {
      const i = pageShortcuts.indexOf(entry);
      if (i >= 0) pageShortcuts.splice(i, 1);
    };
  }, [code, inInputs, inDialogs]);
}
