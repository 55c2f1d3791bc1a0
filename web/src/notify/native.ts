// The system-notification facility, loaded on first use (its own chunk).
// Inside the desktop shell the shell's bridge carries it (the shell grants the
// page's notifications up front); in a browser the browser's own Notification
// API and its rules apply.

import { shell } from "@/lib/shell";

export async function isPermissionGranted(): Promise<boolean> {
  const s = shell();
  if (s) return await s.notifications.isPermissionGranted();
  return typeof Notification !== "undefined" && Notification.permission === "granted";
}

export async function requestPermission(): Promise<NotificationPermission> {
  const s = shell();
  if (s) return await s.notifications.requestPermission();
  if (typeof Notification === "undefined") return "denied";
  return await Notification.requestPermission();
}

export function sendNotification(options: { title: string; body: string }): void {
  const s = shell();
  if (s) {
    s.notifications.notify(options);
    return;
  }
  if (typeof Notification === "undefined") return;
  new Notification(options.title, { body: options.body });
}
