// Turns pushed alert events into toasts and desktop notifications. A burst of
// events (an end-of-day evaluation can fire dozens at once) must not bury the
// screen: at most three are shown in any two-second window and the rest of
// that window are summed up in one message when the window ends.

import type { InfiniteData, QueryClient } from "@tanstack/react-query";
import type { AlertEvent, AlertEventPage } from "@/api/records";
import { routeFromPayload, type DeepLink } from "@/stores/nav";

export const WINDOW_MS = 2000;
export const SHOWN_PER_WINDOW = 3;
export const TOAST_MS = 8000;

export interface ToastRequest {
  title: string;
  description?: string;
  duration: number;
  action?: { label: string; onClick: () => void };
}

export interface NotifierDeps {
  toast: (t: ToastRequest) => void;
  systemNotify: (title: string, body: string) => void;
  incUnread: () => void;
  invalidateEvents: () => void;
  openDeepLink: (link: DeepLink) => void;
  markRead: (id: number) => Promise<void>;
  openAlertCentre: () => void;
}

export class AlertNotifier {
  private windowStart = Number.NEGATIVE_INFINITY;
  private shownInWindow = 0;
  private heldBack = 0;

  constructor(private readonly deps: NotifierDeps) {}

  handleAlertEvent(event: AlertEvent): void {
    // Id 0 is the channel test: it is not stored, so it neither counts as
    // unread nor appears in the lists.
    if (event.id !== 0) {
      this.deps.incUnread();
      this.deps.invalidateEvents();
    }
    if (event.delivered?.mac !== "ok") return;
    const now = Date.now();
    if (now - this.windowStart > WINDOW_MS) {
      this.windowStart = now;
      this.shownInWindow = 0;
      setTimeout(() => this.summarise(), WINDOW_MS);
    }
    if (this.shownInWindow < SHOWN_PER_WINDOW) {
      this.shownInWindow++;
      this.show(event);
    } else {
      this.heldBack++;
    }
  }

  private show(event: AlertEvent): void {
    const link = routeFromPayload(event.payload ?? null);
    this.deps.toast({
      title: event.title,
      description: event.body ?? undefined,
      duration: TOAST_MS,
      action: link
        ? {
            label: "查看",
            onClick: () => {
              this.deps.openDeepLink(link);
              if (event.id !== 0) void this.deps.markRead(event.id).catch(() => {});
            },
          }
        : undefined,
    });
    this.deps.systemNotify(event.title, event.body ?? "");
  }

  private summarise(): void {
    if (this.heldBack <= 0) return;
    const n = this.heldBack;
    this.heldBack = 0;
    const text = `另有 ${n} 条提醒`;
    this.deps.toast({
      title: text,
      duration: TOAST_MS,
      action: { label: "查看", onClick: () => this.deps.openAlertCentre() },
    });
    this.deps.systemNotify("quibex 提醒", text);
  }
}

/**
 * Lays a later delivery outcome (the Feishu sender reports after the event was
 * pushed) over every cached copy of that event, without a refetch.
 */
export function applyDelivered(client: QueryClient, message: Record<string, unknown>): void {
  const id = message.id;
  const delivered = message.delivered;
  if (typeof id !== "number" || !delivered || typeof delivered !== "object") return;
  client.setQueriesData<InfiniteData<AlertEventPage>>({ queryKey: ["alerts", "events"] }, (old) => {
    if (!old || !Array.isArray(old.pages)) return old;
    let changed = false;
    const pages = old.pages.map((page) => {
      if (!page || !Array.isArray(page.items) || !page.items.some((e) => e.id === id)) return page;
      changed = true;
      return {
        ...page,
        items: page.items.map((e) =>
          e.id === id ? { ...e, delivered: { ...(e.delivered ?? {}), ...(delivered as Record<string, string>) } } : e,
        ),
      };
    });
    return changed ? { ...old, pages } : old;
  });
}
