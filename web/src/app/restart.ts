// Restarting the backend from the page: the shell stops the old child and
// starts a new one with a fresh token, so everything that holds the old port
// or token is dropped before the gate discovers the new backend.

import { forgetClient } from "@/api/client";
import { realtime } from "@/api/live";
import { forgetBackend } from "@/lib/backend";
import { invokeShell, isShell } from "@/lib/shell";

export const RESTART_EVENT = "quibex:backend-restart";

/** Fails with the shell's message when the restart fails. */
export async function restartBackend(): Promise<void> {
  realtime.stop();
  if (isShell()) await invokeShell("restart_backend");
  forgetBackend();
  forgetClient();
  window.dispatchEvent(new Event(RESTART_EVENT));
}
